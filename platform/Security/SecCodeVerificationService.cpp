/*
 * Moves the signature checks into a forked helper process confined by a seccomp filter, and talks
 * to it over a socket pair. SecCodeStartVerificationService forks the helper, whose loop in serve
 * takes one request, runs the matching function of security_detail and sends one answer. The
 * asking functions in the parent hold serviceLock from sending to receiving, so that an answer
 * cannot reach another thread's question. Structs travel as raw bytes, which works because both
 * ends are the same program. When the helper fails, a question ends as unproven.
 */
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

// One request: its kind and, to check the running code, the executable it must run, with
// the process's pidfd passed with SCM_RIGHTS beside them. The answer to an identity
// request: 0 (the process is gone) or 1, the executable, and the identifier after its
// length byte (0: not proven); to an executable request, 0 or 1 and the executable; to a
// check, 0 or 1.
enum class RequestKind : char { identity = 'i', executable = 'e', runningCode = 'r' };

struct Request {
  RequestKind kind = RequestKind::identity;
  SecCodeExecutable executable;
};

constexpr std::size_t kMaxIdentifier = 255;
// With an executable of four 64-bit numbers this is 1 + 32 + 1 + 255 = 289 bytes, the longest
// identity answer.
constexpr std::size_t kMaxAnswer = 1 + sizeof(SecCodeExecutable) + 1 + kMaxIdentifier;

std::mutex serviceLock;
int serviceSocket = -1;

// A request, with room for one descriptor beside it.
struct RequestMessage {
  RequestMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  // The header points at members of this same object, so a copy's header would still use the
  // original's buffers.
  RequestMessage(const RequestMessage&) = delete;
  RequestMessage& operator=(const RequestMessage&) = delete;

  Request request;
  iovec data{&request, sizeof request};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
};

bool sendRequest(int socket, const Request& request, int pidfd) {
  RequestMessage sent;
  sent.request = request;
  cmsghdr* rights = CMSG_FIRSTHDR(&sent.message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &pidfd, sizeof(int));
  // Without MSG_NOSIGNAL, sending to a helper that has ended would raise SIGPIPE, which by default
  // kills this process.
  return sendmsg(socket, &sent.message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
}

// The pidfd of the next request; -1 when the service side has gone or sent no fd or a
// request of another size.
int receiveRequest(int socket, Request& request, bool* closed) {
  RequestMessage received;
  ssize_t count = recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
  *closed = count <= 0;
  cmsghdr* rights = CMSG_FIRSTHDR(&received.message);
  if (*closed || !rights || rights->cmsg_type != SCM_RIGHTS ||
      rights->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int pidfd = -1;
  std::memcpy(&pidfd, CMSG_DATA(rights), sizeof(int));
  // The descriptor is already open in this process, so a refused request must still close it.
  if (count != static_cast<ssize_t>(sizeof request)) {
    close(pidfd);
    return -1;
  }
  request = received.request;
  return pidfd;
}

std::string encodeIdentity(const std::optional<SecCodeProcessIdentity>& identity) {
  std::string answer(1, identity ? '\1' : '\0');
  if (!identity) return answer;
  answer.append(reinterpret_cast<const char*>(&identity->executable), sizeof identity->executable);
  const std::string& identifier = identity->signingID.value_or("");
  // An identifier that is too long is sent as not proven; cut short, it could read as another
  // program's.
  std::size_t length = identifier.size() <= kMaxIdentifier ? identifier.size() : 0;
  answer.push_back(static_cast<char>(length));
  answer.append(identifier, 0, length);
  return answer;
}

std::string encodeExecutable(const std::optional<SecCodeExecutable>& executable) {
  std::string answer(1, executable ? '\1' : '\0');
  if (executable) answer.append(reinterpret_cast<const char*>(&*executable), sizeof *executable);
  return answer;
}

std::optional<SecCodeProcessIdentity> decodeIdentity(const char* answer, std::size_t size) {
  // The identifier starts after 34 bytes, so one of 11 bytes makes an answer of exactly 45; a size
  // that disagrees with the length byte is refused.
  constexpr std::size_t kHeader = 1 + sizeof(SecCodeExecutable) + 1;
  if (size < kHeader || answer[0] != 1) return std::nullopt;
  SecCodeProcessIdentity identity;
  std::memcpy(&identity.executable, answer + 1, sizeof identity.executable);
  // A length above 127 is negative in a signed char: 200 travels as -56 and is 200 again here.
  auto length = static_cast<unsigned char>(answer[kHeader - 1]);
  if (size != kHeader + length) return std::nullopt;
  if (length > 0) identity.signingID = std::string(answer + kHeader, length);
  return identity;
}

// The helper must open other processes' executables, which Landlock forbids (it treats
// /proc/PID/exe of a process outside the sandbox as tracing it), so it is confined by its
// system calls alone: reading files, talking on the sockets it has, nothing else.
// Anything else fails with EPERM.
void confineToReading() {
  // The kernel demands this of an unprivileged process before it accepts a filter.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!filter) _exit(1);
  bool built = true;
  // The list must cover what the checks run by serve call, also under the C library's names: send,
  // for example, arrives as sendto. A system call newly used there fails with EPERM until it is
  // added.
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
  // The flags are argument 2 of openat and 1 of open, counted from 0. O_RDONLY | O_CLOEXEC masked
  // with kWriting leaves 0 and passes; O_RDWR does not.
  built = built &&
          seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0 &&
          seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)) == 0;
  // A helper without its whole filter must not serve, so it ends and questions go unanswered.
  if (!built || seccomp_load(filter) != 0) _exit(1);
  seccomp_release(filter);
}

[[noreturn]] void serve(int socket) {
  confineToReading();
  for (;;) {
    bool closed = false;
    Request request;
    int pidfd = receiveRequest(socket, request, &closed);
    if (closed) _exit(0);
    // A request that cannot be used is answered too, because the asking side waits for the answer
    // while it holds serviceLock.
    std::string answer(1, '\0');
    if (pidfd >= 0 && request.kind == RequestKind::identity) {
      answer = encodeIdentity(security_detail::identifyInThisProcess(pidfd));
    } else if (pidfd >= 0 && request.kind == RequestKind::executable) {
      answer = encodeExecutable(security_detail::executableInThisProcess(pidfd));
    } else if (pidfd >= 0 && request.kind == RequestKind::runningCode) {
      answer[0] = security_detail::checkRunningCodeInThisProcess(pidfd, request.executable) ? 1 : 0;
    }
    // The received pidfd is the helper's own copy; left open, one would pile up per request.
    if (pidfd >= 0) close(pidfd);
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
  // The child inherits serviceLock locked, so nothing that serve reaches may take it.
  if (child == 0) {
    // With a copy of the parent's end left open here, the helper would not see that end close.
    close(sockets[0]);
    // It lives exactly as long as the process it serves.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "codesign-verify");  // so that it reads as what it is in ps
    // If the parent ended before the prctl above, no signal will come, but the parent pid has
    // changed. The filter allows neither prctl nor getppid, so these steps must precede serve.
    if (getppid() != parent) _exit(0);
    serve(sockets[1]);
  }
  // Kept open, this copy would hold up the helper's end, and recv would go on waiting after the
  // helper had ended.
  close(sockets[1]);
  serviceSocket = sockets[0];
  return true;
}

bool security_detail::verificationServiceRunning() {
  std::lock_guard guard(serviceLock);
  // Tells that the helper was started, not that it still lives: once it has ended, questions fail
  // instead of being checked in this process.
  return serviceSocket >= 0;
}

std::optional<SecCodeProcessIdentity> security_detail::askVerificationServiceForIdentity(
    int pidfd) {
  std::lock_guard guard(serviceLock);
  if (serviceSocket < 0 || !sendRequest(serviceSocket, Request{RequestKind::identity, {}}, pidfd))
    return std::nullopt;
  std::array<char, kMaxAnswer> answer{};
  ssize_t received = recv(serviceSocket, answer.data(), answer.size(), 0);
  if (received < 1) return std::nullopt;
  return decodeIdentity(answer.data(), static_cast<std::size_t>(received));
}

std::optional<SecCodeExecutable> security_detail::askVerificationServiceForExecutable(int pidfd) {
  std::lock_guard guard(serviceLock);
  if (serviceSocket < 0 ||
      !sendRequest(serviceSocket, Request{RequestKind::executable, {}}, pidfd))
    return std::nullopt;
  std::array<char, 1 + sizeof(SecCodeExecutable)> answer{};
  // Success takes exactly 33 bytes; the single byte sent for a process that is gone already fails
  // the size test.
  if (recv(serviceSocket, answer.data(), answer.size(), 0) != static_cast<ssize_t>(answer.size()) ||
      answer[0] != 1)
    return std::nullopt;
  SecCodeExecutable executable;
  std::memcpy(&executable, answer.data() + 1, sizeof executable);
  return executable;
}

bool security_detail::askVerificationServiceToCheckRunningCode(
    int pidfd, const SecCodeExecutable& executable) {
  std::lock_guard guard(serviceLock);
  if (serviceSocket < 0 ||
      !sendRequest(serviceSocket, Request{RequestKind::runningCode, executable}, pidfd))
    return false;
  // Room for two bytes, so that a longer answer counts as 2 and is refused, not cut to a size that
  // fits.
  char answer[2] = {};
  return recv(serviceSocket, answer, sizeof answer, 0) == 1 && answer[0] == 1;
}
