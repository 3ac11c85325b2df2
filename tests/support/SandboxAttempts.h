#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace sandbox_attempts
