// Enters the sandbox, then tries what it must allow and what it must deny, from the main
// thread and from a thread that was already running, and prints one line per attempt:
// "THREAD ATTEMPT RESULT", the result "ok" or the errno's name.
//
//   sandbox_probe [--verify PROGRAM [--verification-service]] READABLE_DIR WRITABLE_DIR OUTSIDE_DIR
//
// It enters the sandbox twice, the second time asking for OUTSIDE_DIR too, which changes
// nothing.
//
// --verify starts PROGRAM before the sandbox and prints, once confined, "main verify" and
// the identifier that code signing proves for it, or "none"; --verification-service
// starts the code-signing helper process first, as the camera service does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sandbox/Sandbox.h"
#include "Security/Security.h"
#include "support/SandboxAttempts.h"

namespace {

using sandbox_attempts::connectToLoopback;
using sandbox_attempts::createFile;
using sandbox_attempts::execTrue;
using sandbox_attempts::openSocket;
using sandbox_attempts::readFile;

// A TCP listener on the loopback interface, made before the sandbox; its port.
int listenOnLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string mountTmpfs(const std::string& where) {
  return sandbox_attempts::outcome(mount("none", where.c_str(), "tmpfs", 0, nullptr) == 0);
}

using sandbox_attempts::Attempts;

Attempts attempts(const std::string& readable, const std::string& writable,
                  const std::string& outside, int port) {
  int madeEarlier = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int openedEarlier = open((outside + "/present").c_str(), O_RDONLY | O_CLOEXEC);
  Attempts list = {
      {"read-readable", [=] { return readFile(readable + "/present"); }},
      {"create-in-readable", [=] { return createFile(readable + "/new"); }},
      {"create-in-writable", [=] { return createFile(writable + "/new"); }},
      {"read-outside", [=] { return readFile(outside + "/present"); }},
      {"create-outside", [=] { return createFile(outside + "/new"); }},
      {"unix-socket", [] { return openSocket(AF_UNIX); }},
      {"inet-socket", [] { return openSocket(AF_INET); }},
      {"inet6-socket", [] { return openSocket(AF_INET6); }},
      {"connect-loopback", [=] { return connectToLoopback(madeEarlier, port); }},
      {"exec", [] { return execTrue(); }},
      {"mount", [=] { return mountTmpfs(writable); }},
  };
  for (auto& attempt : sandbox_attempts::metadataNamespaceKeyAndSignalAttempts(
           outside + "/present", openedEarlier, getppid()))
    list.push_back(std::move(attempt));
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool verificationService = false;
  const char* verified = nullptr;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--verification-service") == 0) verificationService = true;
    if (std::strcmp(argv[first], "--verify") == 0 && first + 1 < argc) verified = argv[++first];
  }
  if (argc - first != 3) {
    std::fprintf(stderr,
                 "usage: sandbox_probe [--verify PROGRAM [--verification-service]] "
                 "READABLE_DIR WRITABLE_DIR OUTSIDE_DIR\n");
    return 2;
  }
  pid_t verifiedPid = -1;
  if (verified) {
    // What it prints is not the probe's report, and it must not hold the probe's pipes
    // open. Once confined, the probe may no longer signal it: it dies with the probe.
    verifiedPid = fork();
    if (verifiedPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execl(verified, verified, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  int verifiedPidfd = verified ? static_cast<int>(syscall(SYS_pidfd_open, verifiedPid, 0)) : -1;
  if (verificationService) SecCodeStartVerificationService();
  int port = listenOnLoopback();
  Attempts list = attempts(argv[first], argv[first + 1], argv[first + 2], port);
  Attempts earlyList = attempts(argv[first], argv[first + 1], argv[first + 2], port);

  // A thread that runs before the sandbox exists and tries only once it is in force.
  std::mutex lock;
  std::condition_variable changed;
  bool confined = false;
  std::vector<std::string> earlyLines;
  std::thread early([&] {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return confined; });
    for (auto& [name, attempt] : earlyList)
      earlyLines.push_back("early-thread " + name + " " + attempt());
  });

  SandboxConfinement confinement = sandbox_enter({{argv[first]}, {argv[first + 1]}});
  // A sandbox is for the rest of the process: asking again, even for more, changes nothing
  // and says nothing.
  sandbox_enter({{argv[first], argv[first + 2]}, {argv[first + 1], argv[first + 2]}});
  {
    std::lock_guard guard(lock);
    confined = true;
  }
  changed.notify_all();
  early.join();

  std::printf("confinement %s\n", confinement.description().c_str());
  for (auto& [name, attempt] : list) std::printf("main %s %s\n", name.c_str(), attempt().c_str());
  for (const std::string& line : earlyLines) std::printf("%s\n", line.c_str());
  if (verified) {
    std::printf("main verify %s\n",
                SecCodeCopySigningIdentifierForProcess(verifiedPidfd).value_or("none").c_str());
  }
  return 0;
}
