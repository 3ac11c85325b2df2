// Built only into a test copy of the extension: once the process has confined itself, it
// tries what the sandbox must deny, on the main thread and on a dispatch worker, and
// prints "sandbox-probe THREAD ATTEMPT RESULT" lines (RESULT "ok" or the errno's name),
// then "sandbox-probe done", before the service goes on as usual.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sandbox/Sandbox.h"
#include "dispatch/dispatch.h"

extern char** environ;

namespace {

std::string outcome(bool succeeded) {
  return succeeded ? "ok" : strerrorname_np(errno);
}

std::string createFile(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  std::string result = outcome(fd >= 0);
  if (fd >= 0) close(fd), unlink(path.c_str());
  return result;
}

std::string connectToLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9);
  std::string result =
      outcome(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  close(fd);
  return result;
}

std::string execTrue() {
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

void tryEverything(const char* thread) {
  const char* home = std::getenv("HOME");
  struct Attempt {
    const char* name;
    std::string result;
  } attempts[] = {
      {"create-in-home", createFile(std::string(home ? home : "/root") + "/.velm-sandbox-probe")},
      {"create-in-tmp", createFile("/tmp/velm-sandbox-probe")},
      {"read-passwd", outcome(open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0)},
      {"inet-socket", outcome(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0)},
      {"connect-loopback", connectToLoopback()},
      {"exec", execTrue()},
  };
  for (const Attempt& attempt : attempts) {
    std::printf("sandbox-probe %s %s %s\n", thread, attempt.name, attempt.result.c_str());
  }
}

}  // namespace

extern "C" void VelmSandboxProbe() {
  std::printf("sandbox-probe confinement %s\n", sandbox_confinement().description().c_str());
  tryEverything("main");
  dispatch_sync(dispatch_queue_create("sandbox-probe", DISPATCH_QUEUE_SERIAL),
                [] { tryEverything("worker"); });
  std::printf("sandbox-probe done\n");
  std::fflush(stdout);
}
