#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Owns what posix_spawn needs and releases it on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throwErrno(EINVAL, "ChildProcess needs a program");
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  const std::optional<std::filesystem::path>* files[] = {&options.standardOutputFile,
                                                         &options.standardErrorFile};
  std::array<int, 2> writeEnds{-1, -1};
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    std::size_t index = target == STDOUT_FILENO ? 0 : 1;
    if (const auto& file = *files[index]) {
      posix_spawn_file_actions_addopen(&setup.actions, target, file->c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      continue;
    }
    int ends[2];
    // Close-on-exec, so that children other tests start at the same time don't hold them.
    if (pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
    pipes_[index].fd = ends[0];
    writeEnds[index] = ends[1];
    posix_spawn_file_actions_adddup2(&setup.actions, ends[1], target);
  }

  // Its own group, so that destruction reaches whatever it starts; and default signal
  // dispositions and an empty mask whatever the test runner set for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment = mergedEnvironment(options.environment);
  std::vector<char*> environmentPointers = pointersTo(environment);
  std::vector<char*> argumentPointers = pointersTo(argv);
  int error = posix_spawnp(&pid_, argumentPointers[0], &setup.actions, &setup.attributes,
                           argumentPointers.data(), environmentPointers.data());
  for (int& fd : writeEnds) closeIfOpen(fd);
  if (error != 0) {
    for (Pipe& each : pipes_) closeIfOpen(each.fd);
    throwErrno(error, ("cannot start " + argv[0]).c_str());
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
