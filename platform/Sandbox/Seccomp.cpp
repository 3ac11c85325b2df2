#include <linux/sched.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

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
    // the mode, owner, times and extended attributes of files, which Landlock leaves alone
    "chmod",
    "fchmod",
    "fchmodat",
    "chown",
    "fchown",
    "lchown",
    "fchownat",
    "utime",
    "utimes",
    "futimesat",
    "utimensat",
    "setxattr",
    "lsetxattr",
    "fsetxattr",
    "removexattr",
    "lremovexattr",
    "fremovexattr",
    // new namespaces, a user namespace among them (clone's flags are looked at below)
    "unshare",
    "setns",
    // the user's keyrings
    "keyctl",
    "add_key",
    "request_key",
};

// Calls newer than the system's libseccomp, by their numbers, which are the same on every
// architecture that numbers its calls as the kernel's generic table does.
struct NumberedCall {
  const char* name;
  int number;
};
constexpr NumberedCall kDeniedNewerCalls[] = {
    {"fchmodat2", 452},
    {"setxattrat", 463},
    {"removexattrat", 466},
};

// clone with any of these makes a namespace. clone3 passes its flags in memory, which a
// filter cannot read, so it answers as a kernel without it would: the C library then
// starts its threads with clone.
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};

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
  for (const NumberedCall& call : kDeniedNewerCalls) {
    int known = seccomp_syscall_resolve_name(call.name);
    int number = known != __NR_SCMP_ERROR ? known : call.number;
    built = built && seccomp_rule_add(filter, deny, number, 0) == 0;
  }
  for (std::uint64_t flag : kNamespaceFlags) {
    const scmp_arg_cmp makesNamespace{0, SCMP_CMP_MASKED_EQ, flag, flag};
    built = built && seccomp_rule_add(filter, deny, SCMP_SYS(clone), 1, makesNamespace) == 0;
  }
  built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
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
