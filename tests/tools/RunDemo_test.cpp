// tools/run-demo, the main job: its options, and a short session with real processes that
// must leave nothing behind, whether it ends or is interrupted.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "VelmcamRun.h"
#include "support/CaseName.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using test_support::ChildProcess;
using Stream = ChildProcess::Stream;

// One command line that run-demo answers at once, with the exit status and the first line it must
// print.
struct OptionCase {
  const char* name;
  const char* arguments;
  int status;
  const char* firstLine;  // what run-demo prints first: no build has started before it
};

class RunDemoOptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(RunDemoOptionsTest, AnswerBeforeBuildingAnything) {
  CommandRun run = runCommand(RUN_DEMO_PATH " " + std::string(GetParam().arguments));
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  // Only the text up to the first newline is compared. Output without a newline is compared whole,
  // because `substr` stops at the end of the string.
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')), GetParam().firstLine) << run.output;
}

// The numbers sit outside the range the message names. The lower limits differ between the two
// idle times: 1 second would do for `--idle-before`, which starts at 0.5, but not for
// `--idle-after`, which starts at 1.5.
INSTANTIATE_TEST_SUITE_P(
    Options, RunDemoOptionsTest,
    testing::Values(OptionCase{"Help", "--help", 0, "usage: tools/run-demo [options]"},
                    OptionCase{"FrameRateBeyondTheCamera", "--fps 1000000", 2,
                               "run-demo: --fps: needs a number from 1 to 60"},
                    OptionCase{"FeedForDecades", "--feed 1e9", 2, "run-demo: --feed: needs a number from 0.5 to 600"},
                    OptionCase{"TooShortForThePlaceholderToReturn", "--idle-after 1", 2,
                               "run-demo: --idle-after: needs a number from 1.5 to 60"},
                    OptionCase{"NotANumber", "--idle-before soon", 2,
                               "run-demo: --idle-before: needs a number from 0.5 to 60"},
                    OptionCase{"MissingValue", "--out", 2, "run-demo: --out: needs a value"},
                    OptionCase{"UnknownOption", "--loop", 2, "run-demo: --loop: unknown option"},
                    OptionCase{"ProgramsFromNowhere", "--programs /nonexistent-folder", 2,
                               "run-demo: --programs: /nonexistent-folder holds no program "
                               "VelmCameraExtension"},
                    OptionCase{"ProgramsWithoutVelmcam", "--programs /usr/bin", 2,
                               "run-demo: --programs: /usr/bin holds no program VelmCameraExtension"}),
    caseName);

// A zombie has ended: only its parent's reaping is left, which here may be nobody's.
bool hasEnded(const std::filesystem::path& process) {
  std::string text = test_support::readFile(process / "stat");
  // The stat line reads pid, name in parentheses, state. The name may hold parentheses itself, so
  // the last one is the end of it: in "41 (a) b) Z 1" the text from there is ") Z ", a zombie.
  std::size_t afterName = text.rfind(')');
  // Text without a parenthesis, such as an empty read, also counts as ended: the process went away
  // while the folder was being walked.
  return afterName == std::string::npos || text.compare(afterName, 4, ") Z ") == 0;
}

// The processes a session started carry its private runtime directory, which lives in
// `scratch`: those still running, and the directory itself, are what it left behind.
std::vector<std::string> leftBehind(const std::filesystem::path& scratch) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    // A process inherits `TMPDIR` from run-demo, so its environment contains the scratch path.
    // Entries of /proc that are no process have no environ file to match.
    if (test_support::readFile(entry.path() / "environ").find(scratch.string()) != std::string::npos && !hasEnded(entry.path()))
      found.push_back("process " + entry.path().filename().string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(scratch, ignored)) {
    // The results folder also lies in `scratch` and is meant to stay, so only names with the
    // runtime directory's prefix count as left behind.
    if (entry.path().filename().string().starts_with("velmcam-demo.")) found.push_back(entry.path().string());
  }
  return found;
}

// The processes whose environment names `scratch`, each held by a pidfd opened before its
// environment was read, so that a reused pid is never the one signalled.
std::vector<std::pair<pid_t, CMIOFileDescriptor>> processesOf(const std::filesystem::path& scratch) {
  std::vector<std::pair<pid_t, CMIOFileDescriptor>> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    pid_t pid = 0;
    const std::string name = entry.path().filename().string();
    // Names that do not start with a number, such as "meminfo", are no processes. This process is
    // left out because the caller sends SIGKILL to whatever is returned.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid == getpid())
      continue;
    CMIOFileDescriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // An invalid descriptor means the process could not be opened, for one because it is already
    // gone. Zombies are skipped too: a signal does not remove them, and they would keep the
    // caller's loop going until its deadline.
    if (!pidfd || hasEnded(entry.path())) continue;
    if (test_support::readFile(entry.path() / "environ").find(scratch.string()) != std::string::npos) found.emplace_back(pid, std::move(pidfd));
  }
  return found;
}

// Sends SIGKILL to every process of `scratch`; those still there at the deadline.
std::vector<std::string> leftBehindOnceKilled(const std::filesystem::path& scratch) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kGenerousDeadline;
  // Each round looks again, because a process may have started a child between the search and the
  // signal. Only a search that finds nothing ends the loop early, so anything found is killed and
  // then looked for once more. The signals go out before the clock is checked, so the last round
  // sends them too.
  for (;;) {
    std::vector<std::pair<pid_t, CMIOFileDescriptor>> found = processesOf(scratch);
    for (const auto& [pid, pidfd] : found) syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    if (found.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      std::vector<std::string> names;
      for (const auto& [pid, pidfd] : found) names.push_back("process " + std::to_string(pid));
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Processes take a moment to be gone once killed; nothing may be left at the deadline.
std::vector<std::string> leftBehindOnceSettled(const std::filesystem::path& scratch) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kGenerousDeadline;
  // The first look comes before any wait, so a clean session returns at once. Otherwise the result
  // is that of the latest look, taken every 50 ms until nothing is found or time runs out.
  std::vector<std::string> found = leftBehind(scratch);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = leftBehind(scratch);
  }
  return found;
}

// Ends every process whose environment names `scratch`, whatever a failed case left.
void endWhatIsLeftBehind(const std::filesystem::path& scratch) {
  // A non-fatal failure for each process, so that one survivor does not hide the names of the
  // others.
  for (const std::string& found : leftBehindOnceKilled(scratch)) ADD_FAILURE() << "still running: " << found;
}

class RunDemoSessionTest : public testing::Test {
 protected:
  // Runs even when an assertion ended the test early. The members are destroyed after this body,
  // so the scratch folder and its path still exist while the processes are searched for.
  ~RunDemoSessionTest() override { endWhatIsLeftBehind(scratch.path()); }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra) {
    std::vector<std::string> argv{RUN_DEMO_PATH, "--programs", VELM_PROGRAMS_DIR, "--out", results.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess::Options options;
    // This places the runtime directory under `scratch` and puts the scratch path into the
    // environment of run-demo and what it starts. The searches above rely on both.
    options.environment = {{"TMPDIR", scratch.path().string()}};
    return std::make_unique<ChildProcess>(argv, options);
  }

  test_support::PrivateRuntimeDir scratch;
  // Uses `scratch`, so it has to be declared after it.
  std::filesystem::path results = scratch.path() / "results";
};

TEST_F(RunDemoSessionTest, AShortSessionShowsEveryConsumerBothPhasesAndLeavesNothingBehind) {
  // The three phases add up to 3.5 seconds, with the last at the shortest time the option allows.
  std::unique_ptr<ChildProcess> demo = start({"--idle-before", "1", "--feed", "1", "--idle-after", "1.5"});
  std::optional<test_support::ExitStatus> status = demo->waitForExit();
  ASSERT_TRUE(status) << "run-demo did not end";
  // The output is read up front because several checks below need it, both as text to search and
  // as the explanation when one fails.
  const std::string output = demo->readAll(Stream::standardOutput).value_or("");
  const std::string errors = demo->readAll(Stream::standardError).value_or("");
  EXPECT_EQ(status->code, 0) << output << errors;
  EXPECT_EQ(leftBehindOnceSettled(scratch.path()), std::vector<std::string>{});

  for (const char* picture : {"placeholder.png", "relayed.png", "timeline.png", "gstreamer-placeholder.png",
                              "gstreamer-relayed.png", "browser-placeholder.png", "browser-relayed.png",
                              "summary.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(results / picture)) << picture;
  }
  const std::string summary = test_support::readFile(results / "summary.json");
  for (const std::string& fragment : {"\"results\": \"" + results.string() + "\"", std::string("\"gstreamer\": {"),
                                     std::string("\"velmcam_record\": {"), std::string("\"chromium\": {"),
                                     std::string("\"label\": \"Velm Editor Camera — Program\""),
                                     std::string("\"width\": 1920"), std::string("\"cpu_ms\": "),
                                     std::string("\"footprint_bytes\": "),
                                     std::string("\"placeholder_resumed_after_ms\": "),
                                     std::string("\"frames_while_feed_ran\": "),
                                     std::string("\"frames_per_second_first_to_last\": ")}) {
    EXPECT_NE(summary.find(fragment), std::string::npos) << fragment << "\n" << summary;
  }
  // The name and the comma make this match a count of exactly 0, not 10 or 205. It fails if any
  // count under that name in the summary is zero.
  EXPECT_EQ(summary.find("\"frames_relayed\": 0,"), std::string::npos) << summary;
  // The daemon's log holds no error: the session bus it lacks is not one.
  const std::string daemonSaid = test_support::readFile(results / "logs" / "pipewire.log");
  EXPECT_EQ(daemonSaid.find("[E]"), std::string::npos) << daemonSaid;
  EXPECT_NE(output.find("results in " + results.string()), std::string::npos) << output;
  EXPECT_EQ(errors.find("Killed"), std::string::npos) << "the shell reports no job it ended\n" << errors;
}

TEST_F(RunDemoSessionTest, InProcessRunsTheSessionInOneProcess) {
  std::unique_ptr<ChildProcess> demo =
      start({"--in-process", "--idle-before", "0.5", "--feed", "0.5", "--idle-after", "1.5"});
  std::optional<test_support::ExitStatus> status = demo->waitForExit();
  ASSERT_TRUE(status) << "run-demo did not end";
  EXPECT_EQ(status->code, 0) << demo->readAll(Stream::standardError).value_or("");
  // The GStreamer and browser pictures of the full session are not asked for here.
  for (const char* file : {"placeholder.png", "relayed.png", "timeline.png", "summary.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(results / file)) << file;
  }
  EXPECT_EQ(leftBehindOnceSettled(scratch.path()), std::vector<std::string>{});
}

// A second session into the same folder leaves nothing there from the first.
TEST_F(RunDemoSessionTest, ReplacesWhatAnEarlierSessionLeftInItsFolder) {
  std::filesystem::create_directories(results / "logs");
  std::ofstream(results / "logs" / "earlier.log") << "an earlier session's log\n";
  std::ofstream(results / "relayed.png") << "an earlier session's picture\n";
  // Three kinds of file are set up: a log the new session has no use for, a picture it writes
  // again, and a file that is not its own. The first must go, the second must be replaced and the
  // third must stay.
  std::ofstream(results / "notes.txt") << "not the demo's\n";
  std::unique_ptr<ChildProcess> demo =
      start({"--in-process", "--idle-before", "0.5", "--feed", "0.5", "--idle-after", "1.5"});
  std::optional<test_support::ExitStatus> status = demo->waitForExit();
  ASSERT_TRUE(status) << "run-demo did not end";
  EXPECT_EQ(status->code, 0) << demo->readAll(Stream::standardError).value_or("");
  EXPECT_NE(demo->readAll(Stream::standardOutput)
                .value_or("")
                .find("== " + results.string() + " holds an earlier session's results: replacing them"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(results / "logs" / "earlier.log"));
  // The text put there is 29 bytes long, so a size above 1000 shows that a new picture took its
  // place.
  EXPECT_GT(std::filesystem::file_size(results / "relayed.png"), 1000u);
  EXPECT_TRUE(std::filesystem::exists(results / "notes.txt"));
}

TEST_F(RunDemoSessionTest, CtrlCEndsEveryProcessItStarted) {
  // A minute of feeding leaves ample time for the signal to arrive while the feed is still
  // running.
  std::unique_ptr<ChildProcess> demo = start({"--feed", "60"});
  for (;;) {
    // Waiting for the line that announces the feed makes sure the session's processes are being
    // started before the signal goes out. If the output ends first, there is no line and the
    // assertion stops the loop.
    std::optional<std::string> line = demo->readLine(Stream::standardOutput);
    ASSERT_TRUE(line) << "run-demo never began to feed: " << demo->readAll(Stream::standardError).value_or("");
    if (line->starts_with("== velmcam feed")) break;
  }
  ASSERT_TRUE(demo->sendSignal(SIGINT));
  std::optional<test_support::ExitStatus> status = demo->waitForExit();
  ASSERT_TRUE(status) << "run-demo did not end on Ctrl-C";
  // The shell's convention for a program ended by a signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(status->code, 130);
  EXPECT_NE(demo->readAll(Stream::standardError).value_or("").find("every process it started has ended"),
            std::string::npos);
  EXPECT_EQ(leftBehindOnceSettled(scratch.path()), std::vector<std::string>{});
}

// Killed outright, run-demo cannot end what it started; what it started ends with it.
TEST_F(RunDemoSessionTest, KilledOutrightItsProcessesEndWithIt) {
  std::unique_ptr<ChildProcess> demo = start({"--feed", "60"});
  for (;;) {
    std::optional<std::string> line = demo->readLine(Stream::standardOutput);
    ASSERT_TRUE(line) << "run-demo never began to feed: " << demo->readAll(Stream::standardError).value_or("");
    if (line->starts_with("== velmcam feed")) break;
  }
  // SIGKILL cannot be caught, so no cleanup code in run-demo gets to run.
  ASSERT_TRUE(demo->sendSignal(SIGKILL));
  ASSERT_TRUE(demo->waitForExit());
  std::vector<std::string> processes;
  // The runtime directory may remain, as run-demo is no longer there to remove it, so only
  // processes count against the test. While that directory stays, the wait lasts until its
  // deadline, which also gives the processes all that time to end.
  for (const std::string& found : leftBehindOnceSettled(scratch.path()))
    if (found.starts_with("process ")) processes.push_back(found);
  EXPECT_EQ(processes, std::vector<std::string>{});
}

}  // namespace
