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
#include <filesystem>
#include <string>

#include "Sandbox/Sandbox.h"
#include "dispatch/dispatch.h"
#include "support/SandboxAttempts.h"

extern char** environ;

namespace {

using sandbox_attempts::createFile;
using sandbox_attempts::execTrue;
using sandbox_attempts::outcome;

// Nothing listens on the discard port: only the refusal's kind matters.
std::string connectToLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? outcome(false) : sandbox_attempts::connectToLoopback(fd, 9);
}

void tryEverything(const char* thread) {
  const char* home = std::getenv("HOME");
  struct Attempt {
    const char* name;
    std::string result;
  } attempts[] = {
      {"create-in-home", createFile(std::string(home ? home : "/root") + "/.velm-sandbox-probe")},
      {"create-in-tmp", createFile("/tmp/velm-sandbox-probe")},
      {"read-passwd", sandbox_attempts::readFile("/etc/passwd")},
      {"inet-socket", sandbox_attempts::openSocket(AF_INET)},
      {"connect-loopback", connectToLoopback()},
      {"exec", execTrue()},
  };
  for (const Attempt& attempt : attempts) {
    std::printf("sandbox-probe %s %s %s\n", thread, attempt.name, attempt.result.c_str());
  }
  // On files of the user's: the executable, and the socket directory, which may be opened.
  std::error_code ignored;
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string socketDirectory = std::string(runtime ? runtime : "/nonexistent") + "/CoreMediaIO";
  int directory = open(socketDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto& [name, attempt] :
       sandbox_attempts::metadataNamespaceKeyAndSignalAttempts(executable, directory, getppid())) {
    std::printf("sandbox-probe %s %s %s\n", thread, name.c_str(), attempt().c_str());
  }
  if (directory >= 0) close(directory);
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
