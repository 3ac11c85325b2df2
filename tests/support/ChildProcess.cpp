#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "System/pidfd.h"

extern char** environ;

namespace test_support {
namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string variable = *entry;
    if (!extra.contains(variable.substr(0, variable.find('=')))) merged.push_back(variable);
  }
  for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// `name` itself when it has a slash, else the first executable of that name on PATH;
// empty when there is none.
std::string resolvedProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= directories.size();) {
    std::size_t end = std::min(directories.find(':', start), directories.size());
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throwErrno(EINVAL, "ChildProcess needs a program");
  std::string program = resolvedProgram(argv[0]);
  if (program.empty()) throwErrno(ENOENT, ("cannot start " + argv[0]).c_str());

  // The child's standard streams: /dev/null in, and a file or a pipe to the test out.
  // Close-on-exec, so that children other tests start at the same time don't hold them.
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) throwErrno(errno, "/dev/null");
  const std::optional<std::filesystem::path>* files[] = {&options.standardOutputFile,
                                                         &options.standardErrorFile};
  std::array<int, 2> writeEnds{-1, -1};
  auto closeAll = [&] {
    closeIfOpen(input);
    for (int& fd : writeEnds) closeIfOpen(fd);
  };
  for (std::size_t index = 0; index < 2; ++index) {
    if (const auto& file = *files[index]) {
      writeEnds[index] = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (writeEnds[index] < 0) {
        int error = errno;
        closeAll();
        for (Pipe& each : pipes_) closeIfOpen(each.fd);
        throwErrno(error, file->c_str());
      }
      continue;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
    pipes_[index].fd = ends[0];
    writeEnds[index] = ends[1];
  }

  std::vector<std::string> environment = mergedEnvironment(options.environment);
  std::vector<char*> environmentPointers = pointersTo(environment);
  std::vector<char*> argumentPointers = pointersTo(argv);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe in the child of a threaded process, up to exec.
    // It dies with this thread, should the test be killed before it can end the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Its own group, so that destruction reaches whatever it starts; and default signal
    // dispositions and an empty mask whatever the test runner set for itself.
    setpgid(0, 0);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(input, STDIN_FILENO) < 0 || dup2(writeEnds[0], STDOUT_FILENO) < 0 ||
        dup2(writeEnds[1], STDERR_FILENO) < 0)
      _exit(127);
    execve(program.c_str(), argumentPointers.data(), environmentPointers.data());
    _exit(127);
  }
  int forkError = errno;
  // Here too, so that the group exists once this returns, whichever side runs first.
  if (pid_ > 0) setpgid(pid_, pid_);
  closeAll();
  if (pid_ < 0) {
    for (Pipe& each : pipes_) closeIfOpen(each.fd);
    throwErrno(forkError, ("cannot start " + argv[0]).c_str());
  }
  // The child is not reaped yet, so its pid cannot name another process here.
  pidfd_ = pidfd_open(pid_, 0);
  if (pidfd_ < 0) {
    int openError = errno;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    for (Pipe& each : pipes_) closeIfOpen(each.fd);
    throwErrno(openError, "pidfd_open");
  }
}

ChildProcess::~ChildProcess() {
  reap();
  closeIfOpen(pidfd_);
  for (Pipe& each : pipes_) closeIfOpen(each.fd);
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> watched;
  for (Pipe& each : pipes_)
    if (each.fd >= 0) watched.push_back({each.fd, POLLIN, 0});
  if (!exitStatus_) watched.push_back({pidfd_, POLLIN, 0});
  if (watched.empty()) return false;

  auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) return false;
  int ready = poll(watched.data(), watched.size(), static_cast<int>(remaining.count()));
  if (ready <= 0) return false;

  for (Pipe& each : pipes_) {
    if (each.fd < 0) continue;
    pollfd state{each.fd, POLLIN, 0};
    if (poll(&state, 1, 0) <= 0) continue;
    char chunk[4096];
    ssize_t count = read(each.fd, chunk, sizeof chunk);
    if (count > 0) {
      each.unread.append(chunk, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      closeIfOpen(each.fd);
    }
  }
  if (!exitStatus_) {
    // WNOWAIT leaves the zombie in place, so the pid stays this child's until reap().
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      exitStatus_ = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, std::nullopt}
                                               : ExitStatus{std::nullopt, info.si_status};
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(Stream stream,
                                                  std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  Pipe& source = pipe(stream);
  for (;;) {
    if (auto end = source.unread.find('\n'); end != std::string::npos) {
      std::string line = source.unread.substr(0, end);
      source.unread.erase(0, end + 1);
      return line;
    }
    if (source.fd < 0 || !pump(until)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::readAll(Stream stream,
                                                 std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  Pipe& source = pipe(stream);
  while (source.fd >= 0)
    if (!pump(until)) return std::nullopt;
  return std::exchange(source.unread, {});
}

std::optional<ExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!exitStatus_)
    if (!pump(until)) return std::nullopt;
  return exitStatus_;
}

void ChildProcess::reap() {
  if (reaped_) return;
  // The zombie (or the live child) still holds the group's id, so this reaches only ours.
  kill(-pid_, SIGKILL);
  pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  if (!exitStatus_)
    exitStatus_ = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, std::nullopt}
                                             : ExitStatus{std::nullopt, info.si_status};
  reaped_ = true;
}

bool ChildProcess::sendSignal(int signal) {
  return !reaped_ && pidfd_send_signal(pidfd_, signal, nullptr, 0) == 0;
}

bool ChildProcess::sendSignalToGroup(int signal) {
  return !reaped_ && kill(-pid_, signal) == 0;
}

}  // namespace test_support
