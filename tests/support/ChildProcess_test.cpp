/*
 * Checks ChildProcess against real shells and sleep processes, and PrivateRuntimeDir against the
 * file system. The tests compare what a child printed or how it ended. Those about cleanup hold a
 * pidfd on a grandchild, since waitpid() cannot report on a process that is not the caller's own
 * child.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

#include "System/pidfd.h"
#include "support/Files.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::PrivateRuntimeDir;
using Stream = ChildProcess::Stream;

// Returning the temporary constructs it directly in the caller's variable, which matters because
// ChildProcess cannot be copied.
ChildProcess shell(const std::string& script, ChildProcess::Options options = {}) {
  return ChildProcess({"/bin/sh", "-c", script}, std::move(options));
}

TEST(ChildProcess, ReadsBothStreamsLineByLineAndToTheEnd) {
  ChildProcess child = shell("echo one; echo two >&2; echo three; printf tail");
  EXPECT_EQ(child.readLine(Stream::standardOutput), "one");
  EXPECT_EQ(child.readLine(Stream::standardError), "two");
  // An earlier readLine() may already have taken in "three"; readAll() returns such buffered text
  // with the rest, including a tail without a newline.
  EXPECT_EQ(child.readAll(Stream::standardOutput), "three\ntail");
  // The stream is closed and its buffer empty by now, so this returns at once instead of waiting
  // for the deadline.
  EXPECT_EQ(child.readLine(Stream::standardOutput), std::nullopt);
}

TEST(ChildProcess, PassesExtraEnvironmentOverTheTestsOwn) {
  ChildProcess child = shell("echo \"$VELM_CHILD_TEST:$HOME\"",
                             {.environment = {{"VELM_CHILD_TEST", "set"}, {"HOME", "/elsewhere"}},
                              .standardOutputFile = {},
                              .standardErrorFile = {}});
  EXPECT_EQ(child.readLine(Stream::standardOutput), "set:/elsewhere");
}

TEST(ChildProcess, RunsInAProcessGroupOfItsOwn) {
  ChildProcess child({"/bin/sleep", "600"});
  // The parent sets the group too before the constructor returns, so this does not race with the
  // child's own setpgid().
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_NE(getpgid(child.pid()), getpgrp());
}

struct ExitCase {
  const char* name;
  const char* script;
  ExitStatus expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages rather than its raw bytes.
void PrintTo(const ExitCase& exitCase, std::ostream* out) {
  *out << exitCase.name;
}

class ChildProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ChildProcessExit, ReportsHowItEnded) {
  ChildProcess child = shell(GetParam().script);
  EXPECT_EQ(child.waitForExit(), GetParam().expected);
  // Waiting again, and after reaping, gives the same answer.
  EXPECT_EQ(child.waitForExit(), GetParam().expected);
  child.reap();
  EXPECT_EQ(child.waitForExit(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessExit,
                         testing::Values(ExitCase{"Success", "exit 0", {0, std::nullopt}},
                                         ExitCase{"Failure", "exit 7", {7, std::nullopt}},
                                         ExitCase{
                                             "Killed", "kill -TERM $$", {std::nullopt, SIGTERM}}),
                         [](const testing::TestParamInfo<ExitCase>& exitCase) {
                           return std::string(exitCase.param.name);
                         });

TEST(ChildProcess, SignalReachesTheChild) {
  ChildProcess child({"/bin/sleep", "600"});
  EXPECT_EQ(child.waitForExit(std::chrono::milliseconds(50)), std::nullopt);
  ASSERT_TRUE(child.sendSignal(SIGINT));
  EXPECT_EQ(child.waitForExit(), (ExitStatus{std::nullopt, SIGINT}));
}

TEST(ChildProcess, RedirectsStreamsToFiles) {
  PrivateRuntimeDir directory;
  auto output = directory.path() / "out.txt";
  auto errors = directory.path() / "err.txt";
  {
    ChildProcess child =
        shell("echo to-file; echo to-errors >&2",
              {.environment = {}, .standardOutputFile = output, .standardErrorFile = errors});
    EXPECT_EQ(child.waitForExit(), (ExitStatus{0, std::nullopt}));
  }
  EXPECT_EQ(test_support::readFile(output), "to-file\n");
  EXPECT_EQ(test_support::readFile(errors), "to-errors\n");
}

TEST(ChildProcess, DestructionEndsTheWholeGroup) {
  int grandchild = -1;
  {
    // $! is the background sleep's pid; wait keeps the shell alive as the leader of the group.
    ChildProcess child = shell("sleep 600 & echo $!; wait");
    auto line = child.readLine(Stream::standardOutput);
    ASSERT_TRUE(line);
    // Opened while the sleep still runs, so the pid cannot have passed to another process.
    grandchild = pidfd_open(std::stoi(*line), 0);
    ASSERT_GE(grandchild, 0);
  }
  pollfd ended{grandchild, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, static_cast<int>(test_support::kGenerousDeadline.count())), 1);
  close(grandchild);
}

TEST(ChildProcess, ReapFreesThePidButKeepsThePidfd) {
  ChildProcess child({"/bin/sleep", "600"});
  child.reap();
  // The sleep was still running, so reap() itself killed it and the status is that signal.
  EXPECT_EQ(child.waitForExit(), (ExitStatus{std::nullopt, SIGKILL}));
  // Signal 0 only tests whether a process can be signalled; here reaped_ makes the answer false
  // before any system call.
  EXPECT_FALSE(child.sendSignal(0));
  EXPECT_NE(pidfd_send_signal(child.pidfd(), 0, nullptr, 0), 0);
}

TEST(ChildProcess, RefusesAProgramThatDoesNotExist) {
  // The path has a slash, so PATH is not searched, and the constructor throws before it forks.
  EXPECT_THROW(ChildProcess({"/nonexistent/velm-program"}), std::system_error);
}

// A test killed at its deadline cannot end its children: they must go with it.
TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t starter = fork();
  if (starter == 0) {
    ChildProcess child({"/bin/sleep", "600"});
    pid_t pid = child.pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    // Keeps the starter, and so the sleep, alive until SIGKILL. That signal runs no destructor,
    // which leaves the child's PR_SET_PDEATHSIG to end the sleep.
    pause();
    _exit(0);
  }
  // With this write end closed, a starter that dies before reporting makes read() return 0 instead
  // of blocking.
  close(report[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  close(report[0]);
  int pidfd = pidfd_open(grandchild, 0);
  ASSERT_GE(pidfd, 0);
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  // The pidfd turns readable once the child has died.
  pollfd died{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&died, 1, static_cast<int>(test_support::kGenerousDeadline.count())), 1);
  close(pidfd);
}

TEST(PrivateRuntimeDir, IsPrivateAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    PrivateRuntimeDir directory;
    kept = directory.path();
    struct stat status {};
    ASSERT_EQ(stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A file inside a subfolder shows that removal is recursive.
    std::filesystem::create_directories(kept / "nested");
    test_support::writeFile(kept / "nested" / "file", "content");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
