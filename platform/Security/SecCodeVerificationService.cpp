#include "Security/SecCodeVerificationService.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "Security/Security.h"

namespace {

// One request: a pidfd, passed with SCM_RIGHTS and one byte. One answer: a length byte
// (0: not proven) and the identifier.
constexpr std::size_t kMaxIdentifier = 255;

std::mutex serviceLock;
int serviceSocket = -1;

// One byte, with room for one descriptor beside it.
struct ByteWithDescriptor {
  ByteWithDescriptor() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  ByteWithDescriptor(const ByteWithDescriptor&) = delete;
  ByteWithDescriptor& operator=(const ByteWithDescriptor&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
};

bool sendPidfd(int socket, int pidfd) {
  ByteWithDescriptor request;
  cmsghdr* rights = CMSG_FIRSTHDR(&request.message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &pidfd, sizeof(int));
  return sendmsg(socket, &request.message, MSG_NOSIGNAL) == 1;
}

// The pidfd of the next request; -1 when the service side has gone or sent no fd.
int receivePidfd(int socket, bool* closed) {
  ByteWithDescriptor request;
  ssize_t received = recvmsg(socket, &request.message, MSG_CMSG_CLOEXEC);
  *closed = received <= 0;
  cmsghdr* rights = CMSG_FIRSTHDR(&request.message);
  if (*closed || !rights || rights->cmsg_type != SCM_RIGHTS ||
      rights->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int pidfd = -1;
  std::memcpy(&pidfd, CMSG_DATA(rights), sizeof(int));
  return pidfd;
}

// The helper must open other processes' executables, which Landlock forbids (it treats
// /proc/PID/exe of a process outside the sandbox as tracing it), so it is confined by its
// system calls alone: reading files, talking on the sockets it has, nothing else.
// Anything else fails with EPERM.
void confineToReading() {
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!filter) _exit(1);
  bool built = true;
  for (const char* name : {"read",
                           "pread64",
                           "readv",
                           "recvmsg",
                           "recvfrom",
                           "sendmsg",
                           "sendto",
                           "write",
                           "close",
                           "fstat",
                           "newfstatat",
                           "statx",
                           "lseek",
                           "fcntl",
                           "poll",
                           "ppoll",
                           "mmap",
                           "munmap",
                           "mremap",
                           "mprotect",
                           "madvise",
                           "brk",
                           "futex",
                           "getpid",
                           "gettid",
                           "getrandom",
                           "clock_gettime",
                           "nanosleep",
                           "clock_nanosleep",
                           "sched_yield",
                           "rt_sigreturn",
                           "rt_sigprocmask",
                           "rt_sigaction",
                           "sigaltstack",
                           "restart_syscall",
                           "exit",
                           "exit_group"}) {
    built = built &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), 0) == 0;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers of test builds probe memory through a pipe and read their own maps.
  for (const char* name :
       {"pipe", "pipe2", "readlink", "ioctl", "prlimit64", "getrlimit", "sched_getaffinity"}) {
    built = built &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), 0) == 0;
  }
#endif
  // Files open for reading only.
  constexpr std::uint64_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
  built = built &&
          seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0 &&
          seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0;
  if (!built || seccomp_load(filter) != 0) _exit(1);
  seccomp_release(filter);
}

[[noreturn]] void serve(int socket) {
  confineToReading();
  for (;;) {
    bool closed = false;
    int pidfd = receivePidfd(socket, &closed);
    if (closed) _exit(0);
    std::optional<std::string> identifier;
    if (pidfd >= 0) {
      identifier = security_detail::verifyInThisProcess(pidfd);
      close(pidfd);
    }
    std::string answer(1, '\0');
    if (identifier && identifier->size() <= kMaxIdentifier) {
      answer[0] = static_cast<char>(identifier->size());
      answer += *identifier;
    }
    if (send(socket, answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size()))
      _exit(0);
  }
}

}  // namespace

bool SecCodeStartVerificationService() {
  std::lock_guard guard(serviceLock);
  if (serviceSocket >= 0) return true;
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    close(sockets[0]);
    close(sockets[1]);
    return false;
  }
  if (child == 0) {
    close(sockets[0]);
    // It lives exactly as long as the process it serves.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "codesign-verify");  // so that it reads as what it is in ps
    if (getppid() != parent) _exit(0);
    serve(sockets[1]);
  }
  close(sockets[1]);
  serviceSocket = sockets[0];
  return true;
}

bool security_detail::verificationServiceRunning() {
  std::lock_guard guard(serviceLock);
  return serviceSocket >= 0;
}

std::optional<std::string> security_detail::askVerificationService(int pidfd) {
  std::lock_guard guard(serviceLock);
  if (serviceSocket < 0 || !sendPidfd(serviceSocket, pidfd)) return std::nullopt;
  std::array<char, 1 + kMaxIdentifier> answer{};
  ssize_t received = recv(serviceSocket, answer.data(), answer.size(), 0);
  if (received < 1 ||
      static_cast<std::size_t>(received) != 1u + static_cast<unsigned char>(answer[0]) ||
      answer[0] == 0)
    return std::nullopt;
  return std::string(answer.data() + 1, static_cast<std::size_t>(received - 1));
}
