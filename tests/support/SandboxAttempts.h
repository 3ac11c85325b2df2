#pragma once

#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What code inside a sandbox tries, each giving "ok" or the name of the errno it failed with.
namespace sandbox_attempts {

inline std::string outcome(bool succeeded) {
  return succeeded ? "ok" : strerrorname_np(errno);
}

inline std::string createFile(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  std::string result = outcome(fd >= 0);
  if (fd >= 0) close(fd), unlink(path.c_str());
  return result;
}

inline std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string result = outcome(fd >= 0);
  if (fd >= 0) close(fd);
  return result;
}

inline std::string openSocket(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string result = outcome(fd >= 0);
  if (fd >= 0) close(fd);
  return result;
}

// Connects `fd`, an inet socket, to a port on the loopback interface, then closes it.
inline std::string connectToLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string result =
      outcome(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  close(fd);
  return result;
}

// In a child, so that an exec that succeeds cannot replace the caller.
inline std::string execTrue() {
  pid_t child = fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execve("/bin/true", argv, environ);
    _exit(100 + errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok";
  errno = WIFEXITED(status) ? WEXITSTATUS(status) - 100 : 0;
  return strerrorname_np(errno) ? strerrorname_np(errno) : "crashed";
}

// How a child ended that returns its errno as 100 + the number: "ok" for 0.
inline std::string childOutcome(pid_t child) {
  if (child < 0) return outcome(false);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok";
  errno = WIFEXITED(status) ? WEXITSTATUS(status) - 100 : 0;
  return strerrorname_np(errno) ? strerrorname_np(errno) : "crashed";
}

// In a child, so that a new namespace, should it be made, is not the caller's.
inline std::string unshareUserNamespace() {
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 100 + errno);
  return childOutcome(child);
}

inline std::string cloneWith(unsigned long flags) {
  long child = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) _exit(0);
  return childOutcome(static_cast<pid_t>(child));
}

inline std::string clone3Child() {
  clone_args arguments{};
  arguments.exit_signal = SIGCHLD;
  long child = syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child == 0) _exit(0);
  return childOutcome(static_cast<pid_t>(child));
}

inline std::string startThread() {
  bool ran = false;
  try {
    std::thread([&ran] { ran = true; }).join();
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return outcome(false);
  }
  return outcome(ran);
}

using Attempts = std::vector<std::pair<std::string, std::function<std::string()>>>;

// What the sandbox must also refuse: changes to the metadata of a file of the user's
// (`path`, and `fd` open on it already), new namespaces, the user's keys, and signals to
// `outsider`, a process outside the sandbox. Each would be harmless done: it sets what is
// set already, names what is not there, or happens in a child that ends at once.
inline Attempts metadataNamespaceKeyAndSignalAttempts(const std::string& path, int fd,
                                                      pid_t outsider) {
  auto mode = [path] {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
  };
  const timespec unchanged[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  const char* absent = "user.velm-sandbox-probe";
  return {
      {"chmod", [=] { return outcome(chmod(path.c_str(), mode()) == 0); }},
      {"fchmod", [=] { return outcome(fchmod(fd, mode()) == 0); }},
      {"fchmodat", [=] { return outcome(fchmodat(AT_FDCWD, path.c_str(), mode(), 0) == 0); }},
      // Calls newer than the C library, by their numbers (the same on every architecture).
      {"fchmodat2",
       [=] { return outcome(syscall(452, AT_FDCWD, path.c_str(), mode(), 0) == 0); }},
      {"chown", [=] { return outcome(chown(path.c_str(), -1, -1) == 0); }},
      {"fchown", [=] { return outcome(fchown(fd, -1, -1) == 0); }},
      {"lchown", [=] { return outcome(lchown(path.c_str(), -1, -1) == 0); }},
      {"fchownat", [=] { return outcome(fchownat(AT_FDCWD, path.c_str(), -1, -1, 0) == 0); }},
      {"utimensat",
       [=] { return outcome(utimensat(AT_FDCWD, path.c_str(), unchanged, 0) == 0); }},
      {"setxattr",
       [=] { return outcome(setxattr(path.c_str(), absent, "x", 1, XATTR_REPLACE) == 0); }},
      {"lsetxattr",
       [=] { return outcome(lsetxattr(path.c_str(), absent, "x", 1, XATTR_REPLACE) == 0); }},
      {"fsetxattr", [=] { return outcome(fsetxattr(fd, absent, "x", 1, XATTR_REPLACE) == 0); }},
      {"removexattr", [=] { return outcome(removexattr(path.c_str(), absent) == 0); }},
      {"lremovexattr", [=] { return outcome(lremovexattr(path.c_str(), absent) == 0); }},
      {"fremovexattr", [=] { return outcome(fremovexattr(fd, absent) == 0); }},
      // Without the attribute's value: refused by the filter, or found wanting by the kernel.
      {"setxattrat",
       [=] { return outcome(syscall(463, AT_FDCWD, path.c_str(), 0, absent, nullptr, 0) == 0); }},
      {"removexattrat",
       [=] { return outcome(syscall(466, AT_FDCWD, path.c_str(), 0, absent) == 0); }},
      {"unshare-user", [] { return unshareUserNamespace(); }},
      {"setns", [] { return outcome(setns(-1, 0) == 0); }},
      {"clone-new-user-and-net", [] { return cloneWith(CLONE_NEWUSER | CLONE_NEWNET); }},
      {"clone-plain", [] { return cloneWith(0); }},
      {"clone3", [] { return clone3Child(); }},
      {"thread", [] { return startThread(); }},
      {"keyctl",
       [] {
         return outcome(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) >= 0);
       }},
      {"add-key",
       [] {
         return outcome(syscall(SYS_add_key, "user", "velm-sandbox-probe", "x", 1,
                                KEY_SPEC_PROCESS_KEYRING) >= 0);
       }},
      {"request-key",
       [] {
         return outcome(
             syscall(SYS_request_key, "user", "velm-sandbox-probe-absent", nullptr, 0) >= 0);
       }},
      {"signal-outside", [=] { return outcome(kill(outsider, 0) == 0); }},
  };
}

}  // namespace sandbox_attempts
