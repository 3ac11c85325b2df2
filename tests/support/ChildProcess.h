#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Long enough for a loaded sanitizer build; a deadline says "it hangs", never "it is slow".
inline constexpr std::chrono::milliseconds kGenerousDeadline{std::chrono::seconds(60)};

// How a child ended: the code it exited with, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ExitStatus&) const = default;
};

// A real child process for a test, in a process group of its own, held by a pidfd.
// Whatever happens in the test, destruction kills the whole group and reaps the child.
class ChildProcess {
 public:
  enum class Stream { standardOutput, standardError };

  struct Options {
    // Set in the child's environment on top of (or instead of) this process's variables.
    std::map<std::string, std::string> environment;
    // Write the stream to this file (created or truncated) instead of a pipe to the test.
    std::optional<std::filesystem::path> standardOutputFile;
    std::optional<std::filesystem::path> standardErrorFile;
  };

  // Starts argv[0] (looked up in PATH when it has no slash) with standard input from
  // /dev/null. Throws std::system_error when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, Options options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Owned by this object and open until it is destroyed, even after the child exits.
  int pidfd() const { return pidfd_; }

  // The next line the child printed on a piped stream, without its newline; nothing when
  // the stream closes or the deadline passes first.
  std::optional<std::string> readLine(Stream stream,
                                      std::chrono::milliseconds deadline = kGenerousDeadline);
  // Everything still unread on a piped stream once the child (and anything that inherited
  // the stream) closed it; nothing when the deadline passes first.
  std::optional<std::string> readAll(Stream stream,
                                     std::chrono::milliseconds deadline = kGenerousDeadline);

  // Waits for the child to exit, draining its pipes meanwhile; nothing at the deadline. The
  // child stays a zombie, so its pid is not reused until reap() or destruction.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds deadline = kGenerousDeadline);
  // Kills what is left of the group and reaps the child: from here on its pid is free
  // for another process, while pidfd() still refers to the one that ended.
  void reap();

  // Sends a signal to the child itself, or to every process in its group. False once the
  // child has been reaped or the kernel refuses.
  bool sendSignal(int signal);
  bool sendSignalToGroup(int signal);

 private:
  struct Pipe {
    int fd = -1;
    std::string unread;
  };
  // Waits until one of the child's pipes or its pidfd has news, and takes in what is
  // there. False when the deadline passed with nothing to report.
  bool pump(std::chrono::steady_clock::time_point deadline);
  Pipe& pipe(Stream stream) { return pipes_[static_cast<std::size_t>(stream)]; }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::array<Pipe, 2> pipes_;
  std::optional<ExitStatus> exitStatus_;
  bool reaped_ = false;
};

}  // namespace test_support
