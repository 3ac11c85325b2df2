#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>

#include "Sandbox/SandboxLayers.h"

namespace sandbox_detail {
namespace {

// Denied calls fail with EPERM rather than killing the process: a library that probes
// for a feature gets an answer and goes on.
constexpr const char* kDeniedCalls[] = {
    // running programs
    "execve",
    "execveat",
// reaching into other processes
#if !defined(__SANITIZE_ADDRESS__)
    "ptrace",  // the leak checker of address-sanitized builds traces the process's own threads
#endif
    "process_vm_readv",
    "process_vm_writev",
    // mounting
    "mount",
    "umount2",
    "pivot_root",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "move_mount",
    "open_tree",
    "mount_setattr",
    // kernel modules and kernels
    "init_module",
    "finit_module",
    "delete_module",
    "kexec_load",
    "kexec_file_load",
    // io_uring makes sockets and opens files without the system calls filtered here
    "io_uring_setup",
};

}  // namespace

bool confineSystemCalls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return false;
  bool built = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  const std::uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : kDeniedCalls) {
    int call = seccomp_syscall_resolve_name(name);
    if (call != __NR_SCMP_ERROR) built = built && seccomp_rule_add(filter, deny, call, 0) == 0;
  }
  // Sockets of any family but AF_UNIX: no network. The comparison is spelled out rather
  // than made with SCMP_A0, whose compound literal is C, not C++.
  const scmp_arg_cmp familyIsNotUnix{0, SCMP_CMP_NE, AF_UNIX, 0};
  for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
    built = built && seccomp_rule_add(filter, deny, call, 1, familyIsNotUnix) == 0;
  }
  bool loaded = built && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace sandbox_detail
