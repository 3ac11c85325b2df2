// velmcam feed, record and probe through the binary, against the real camera service in a
// process of its own, as a user runs them.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"
#include "support/CodeSigner.h"

namespace {

using test_support::CameraServiceProcess;
using test_support::ChildProcess;
using Stream = ChildProcess::Stream;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;

// A number from velmcam record's --json summary; nothing when the key is absent or null.
std::optional<double> jsonNumberOf(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return std::nullopt;
  const char* value = json.c_str() + at + key.size() + 4;
  if (std::string_view(value).starts_with("null")) return std::nullopt;
  return std::strtod(value, nullptr);
}

struct Ended {
  test_support::ExitStatus status;
  std::string output;  // standard output
  std::string errors;  // standard error
};

class AgainstTheServiceTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv) {
    ChildProcess::Options options;
    options.environment = service.clientEnvironment();
    return std::make_unique<ChildProcess>(std::move(argv), options);
  }
  std::unique_ptr<ChildProcess> velmcam(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VELMCAM_PATH);
    return start(std::move(arguments));
  }
  static Ended finish(ChildProcess& child) {
    std::optional<test_support::ExitStatus> status = child.waitForExit();
    EXPECT_TRUE(status) << "velmcam did not end";
    return {status.value_or(test_support::ExitStatus{}),
            child.readAll(Stream::standardOutput).value_or(""),
            child.readAll(Stream::standardError).value_or("")};
  }
  Ended run(std::vector<std::string> arguments) { return finish(*velmcam(std::move(arguments))); }
  // Runs a shell command line with velmcam at $VELMCAM and a folder of its own at $SCRATCH.
  Ended shell(const std::string& commandLine) {
    return finish(*start({"sh", "-c", "VELMCAM=" VELMCAM_PATH " SCRATCH=" + scratch.string() +
                                          "; " + commandLine}));
  }
  // A recorder that has seen its first frame, so that what is fed next reaches it.
  std::unique_ptr<ChildProcess> watchingRecorder(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"record", "--json"});
    std::unique_ptr<ChildProcess> recorder = velmcam(arguments);
    for (;;) {
      std::optional<std::string> line = recorder->readLine(Stream::standardError);
      EXPECT_TRUE(line) << "the recorder saw no frame";
      if (!line || line->ends_with("  placeholder")) break;
    }
    return recorder;
  }

  CameraServiceProcess service;
  std::filesystem::path scratch = service.runtimeDirectory();
};

TEST_F(AgainstTheServiceTest, ProbeListsTheRunningCameraWithItsTransportTypeAsACode) {
  Ended probe = run({"probe"});
  EXPECT_EQ(probe.status.code, 0) << probe.errors;
  EXPECT_NE(probe.output.find("Device \"Velm Editor Camera\""), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("device.transportType                     'virt' (1986622068)"),
            std::string::npos)
      << probe.output;
  // The service's own confinement, not this process's.
  EXPECT_NE(probe.output.find("Service confined: files (Landlock ABI "), std::string::npos)
      << probe.output;
  EXPECT_NE(probe.output.find("system calls (seccomp)\n"), std::string::npos) << probe.output;
}

TEST_F(AgainstTheServiceTest, RecordSeesOnlyThePlaceholderWhileNobodyFeeds) {
  Ended record = run({"record", "--frames", "5", "--json"});
  EXPECT_EQ(record.status.code, 0) << record.errors;
  EXPECT_GE(jsonNumberOf(record.output, "frames_placeholder"), 5) << record.output;
  EXPECT_EQ(jsonNumberOf(record.output, "frames_relayed"), 0) << record.output;
  EXPECT_GT(jsonNumberOf(record.output, "delivery_us_p50"), 0) << record.output;
}

// Stopped before its time, it says what it saw, and its status says it was stopped.
TEST_F(AgainstTheServiceTest, RecordStopsOnCtrlCWithItsSummary) {
  std::unique_ptr<ChildProcess> recorder = watchingRecorder();
  ASSERT_TRUE(recorder->sendSignal(SIGINT));
  Ended record = finish(*recorder);
  EXPECT_EQ(record.status.code, 128 + SIGINT) << record.errors;
  EXPECT_GE(jsonNumberOf(record.output, "frames_received"), 1) << record.output;
}

TEST_F(AgainstTheServiceTest, RecordWritesTheSnapshotsAskedFor) {
  const std::filesystem::path last = scratch / "last.png";
  Ended record = run({"record", "--frames", "2", "--png-every", "1", "--png-dir",
                      (scratch / "every").string(), "--png-last", last.string()});
  EXPECT_EQ(record.status.code, 0) << record.errors;
  EXPECT_TRUE(std::filesystem::is_regular_file(last));
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch / "every" / "frame-000001.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch / "every" / "frame-000002.png"));
}

TEST_F(AgainstTheServiceTest, FedFramesReachARecorderInAnotherProcess) {
  std::unique_ptr<ChildProcess> recorder = watchingRecorder();
  Ended feed = run({"feed", "--frames", "30", "--fps", "30"});
  EXPECT_EQ(feed.status.code, 0) << feed.errors;
  EXPECT_NE(feed.output.find("velmcam feed: sent "), std::string::npos) << feed.output;
  ASSERT_TRUE(recorder->sendSignal(SIGINT));
  Ended record = finish(*recorder);
  EXPECT_EQ(record.status.code, 128 + SIGINT) << record.errors;
  // The service may drop deliveries to a slow consumer, never invent them.
  EXPECT_GE(jsonNumberOf(record.output, "frames_relayed"), 1) << record.output;
  EXPECT_LE(jsonNumberOf(record.output, "frames_relayed"), 30) << record.output;
  EXPECT_GT(jsonNumberOf(record.output, "latency_us_p50"), 0) << record.output;
}

// A release's velmcam, signed as itself: it watches the camera, and may not feed it.
TEST_F(AgainstTheServiceTest, AVelmcamSignedAsItselfRecordsButMayNotFeed) {
  const std::filesystem::path copy = scratch / "velmcam";
  std::filesystem::copy_file(VELMCAM_PATH, copy);
  test_support::SignerRun signing = test_support::runSigner(
      {"--key", VELM_CODESIGN_KEY, "--identifier", VELM_VELMCAM_SIGNING_ID, copy.string()});
  ASSERT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;

  Ended feed = finish(*start({copy.string(), "feed", "--frames", "1"}));
  EXPECT_EQ(feed.status.code, 1) << feed.errors;
  EXPECT_NE(feed.errors.find("velmcam feed: the camera refused this program as its host"),
            std::string::npos)
      << feed.errors;
  Ended record = finish(*start({copy.string(), "record", "--frames", "2", "--json"}));
  EXPECT_EQ(record.status.code, 0) << record.errors;
  EXPECT_GE(jsonNumberOf(record.output, "frames_placeholder"), 2) << record.output;
}

TEST_F(AgainstTheServiceTest, FeedKeepsToItsFrameRate) {
  const auto started = std::chrono::steady_clock::now();
  Ended feed = run({"feed", "--frames", "31", "--fps", "60"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(feed.status.code, 0) << feed.errors;
  // 30 intervals of 1/60 s at the least, however fast the machine.
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

TEST_F(AgainstTheServiceTest, FeedSaysSoWhenTheServiceGoesAway) {
  std::unique_ptr<ChildProcess> feeder = velmcam({"feed", "--seconds", "600"});
  ASSERT_TRUE(feeder->readLine(Stream::standardError)) << "no progress line";
  service.kill();
  Ended feed = finish(*feeder);
  EXPECT_EQ(feed.status.code, 1) << feed.errors;
  EXPECT_NE(feed.errors.find("velmcam feed: the camera takes no more frames: "), std::string::npos)
      << feed.errors;
}

// The camera shows the first host that streams into it; a second one learns that its
// frames are not shown, and fails.
TEST_F(AgainstTheServiceTest, ASecondFeedSaysThatAnotherHostIsFeeding) {
  std::unique_ptr<ChildProcess> first = velmcam({"feed", "--seconds", "600"});
  ASSERT_TRUE(first->readLine(Stream::standardError)) << "no progress line";
  Ended second = run({"feed", "--seconds", "3", "--json"});
  EXPECT_EQ(second.status.code, 1) << second.errors;
  EXPECT_NE(second.output.find("\"another_host_feeding\": true\n"), std::string::npos)
      << second.output;
  EXPECT_NE(second.errors.find("velmcam feed: another host is feeding the camera: it takes none "
                               "of these frames, and they are not shown\n"),
            std::string::npos)
      << second.errors;
  ASSERT_TRUE(first->sendSignal(SIGINT));
  Ended shown = finish(*first);
  EXPECT_EQ(shown.status.code, 128 + SIGINT) << shown.errors;
  EXPECT_EQ(shown.errors.find("another host"), std::string::npos) << shown.errors;
}

TEST_F(AgainstTheServiceTest, FeedSendsWholeFramesFromStandardInput) {
  Ended feed =
      shell("head -c " + std::to_string(2 * kFrameBytes) + " /dev/zero | $VELMCAM feed --source -");
  EXPECT_EQ(feed.status.code, 0) << feed.errors;
  EXPECT_NE(feed.output.find("velmcam feed: sent 2 frames"), std::string::npos) << feed.output;
}

TEST_F(AgainstTheServiceTest, InputEndingWithinAFrameSendsOnlyTheWholeOnes) {
  Ended feed = shell("head -c " + std::to_string(kFrameBytes + 100) +
                     " /dev/zero | $VELMCAM feed --source -");
  EXPECT_EQ(feed.status.code, 1) << feed.errors;
  EXPECT_NE(feed.output.find("velmcam feed: sent 1 frames"), std::string::npos) << feed.output;
  // The progress lines come first; the reason is the last line.
  EXPECT_TRUE(feed.errors.ends_with(
      "velmcam feed: standard input ended 100 bytes into frame 2, of 8294400 bytes for 1920x1080 "
      "BGRA; that partial frame was not sent (--size WxH when the input is another size)\n"))
      << feed.errors;
}

TEST_F(AgainstTheServiceTest, FeedHoldsAPictureAsAStill) {
  const std::filesystem::path still = scratch / "still.png";
  ASSERT_EQ(run({"placeholder", "--out", still.string(), "--size", "64x36"}).status.code, 0);
  Ended feed = run({"feed", "--source", still.string(), "--frames", "3"});
  EXPECT_EQ(feed.status.code, 0) << feed.errors;
  EXPECT_NE(feed.output.find("velmcam feed: sent 3 frames"), std::string::npos) << feed.output;
}

// Only a program that code signing proves to be the host may feed the camera; a changed
// copy of velmcam proves nothing.
TEST_F(AgainstTheServiceTest, AnUnprovenHostIsRefused) {
  Ended feed = shell("cp $VELMCAM " + (scratch / "impostor").string() + " && printf x >> " +
                     (scratch / "impostor").string() + " && " + (scratch / "impostor").string() +
                     " feed --frames 1");
  EXPECT_EQ(feed.status.code, 1) << feed.errors;
  EXPECT_NE(feed.errors.find("velmcam feed: the camera refused this program as its host"),
            std::string::npos)
      << feed.errors;
}

// What a user may get wrong, or stop early, against a running camera: each answer with its
// exit status and message (on standard output or standard error).
struct MisuseCase {
  const char* name;
  const char* commandLine;  // for sh, with $VELMCAM and $SCRATCH
  int status;
  const char* fragment;
};

class MisuseAgainstTheServiceTest : public AgainstTheServiceTest,
                                    public testing::WithParamInterface<MisuseCase> {};

TEST_P(MisuseAgainstTheServiceTest, AnswersWithItsStatusAndMessage) {
  Ended ended = shell(GetParam().commandLine);
  const std::string said = ended.output + ended.errors;
  EXPECT_EQ(ended.status.code, GetParam().status) << said;
  EXPECT_NE(said.find(GetParam().fragment), std::string::npos) << said;
}

// 11059200 bytes are three 1280 x 720 frames, or one 1920 x 1080 frame and a third of one.
INSTANTIATE_TEST_SUITE_P(
    Commands, MisuseAgainstTheServiceTest,
    testing::Values(
        MisuseCase{"FeedWithNothingOnStandardInput", "$VELMCAM feed --source - </dev/null", 1,
                   "velmcam feed: standard input ended before its first frame (8294400 bytes for "
                   "1920x1080 BGRA); nothing was sent"},
        MisuseCase{"FeedFramesOfAnUnsaidSize",
                   "head -c 11059200 /dev/zero | $VELMCAM feed --source -", 1,
                   "velmcam feed: standard input ended 2764800 bytes into frame 2, of 8294400 "
                   "bytes for 1920x1080 BGRA; that partial frame was not sent (--size WxH when "
                   "the input is another size)"},
        MisuseCase{"FeedFramesOfTheSizeSaid",
                   "head -c 11059200 /dev/zero | $VELMCAM feed --source - --size 1280x720", 0,
                   "velmcam feed: sent 3 frames"},
        MisuseCase{"FeedRateIsOverTheFramesSent",
                   "$VELMCAM placeholder --out $SCRATCH/still.png --size 64x36 && "
                   "$VELMCAM feed --source $SCRATCH/still.png --frames 3 --fps 10",
                   0, "velmcam feed: sent 3 frames in 0.3 s (10.0 frames/s)"},
        MisuseCase{"FeedStoppedByCtrlC", "timeout --preserve-status -s INT 3 $VELMCAM feed",
                   128 + SIGINT, "velmcam feed: sent "},
        MisuseCase{"RecordStoppedBySigterm",
                   "timeout --preserve-status -s TERM 3 $VELMCAM record", 128 + SIGTERM,
                   "frames received"},
        MisuseCase{"RecordTakesOnlyTheFramesAskedFor",
                   "$VELMCAM record --frames 3 --png-every 1 --png-dir $SCRATCH/every --json", 0,
                   "\"frames_received\": 3,"},
        MisuseCase{"RecordWatchingOnlyThePlaceholder",
                   "$VELMCAM record --seconds 2 --pictures $SCRATCH/pictures && "
                   "test -f $SCRATCH/pictures/placeholder.png",
                   0, "velmcam record: no host fed the camera: no relayed.png"}),
    caseName);

// Consumers that stop letting go of the host's frames, each a process of its own: some
// that keep every frame, and perhaps one that is frozen (SIGSTOP) and reads nothing more.
struct StuckConsumers {
  const char* name;
  int hoarders;
  int frozen;
};

class StuckConsumersTest : public AgainstTheServiceTest,
                           public testing::WithParamInterface<StuckConsumers> {};

// They get a few frames and then none, and are dropped; meanwhile the host never runs out
// of buffers, and a recorder sees the host's frames throughout, never the placeholder.
TEST_P(StuckConsumersTest, StarveNeitherTheHostNorTheOtherConsumers) {
  std::unique_ptr<ChildProcess> recorder = watchingRecorder({"--seconds", "4"});
  std::unique_ptr<ChildProcess> feeder = velmcam({"feed", "--seconds", "6", "--json"});
  ASSERT_TRUE(feeder->readLine(Stream::standardError)) << "the host feeds";
  std::vector<std::unique_ptr<ChildProcess>> stuck;
  for (int i = 0; i < GetParam().hoarders + GetParam().frozen; ++i) {
    stuck.push_back(start({test_support::cameraPeerExecutable(), "hoard"}));
    ASSERT_EQ(stuck.back()->readLine(Stream::standardOutput), "ready");
    if (i >= GetParam().hoarders) {
      ASSERT_TRUE(stuck.back()->sendSignal(SIGSTOP));
    }
  }

  for (int i = 0; i < GetParam().hoarders; ++i) {
    EXPECT_EQ(stuck[i]->readLine(Stream::standardOutput), "dropped") << "hoarder " << i;
  }
  Ended record = finish(*recorder);
  Ended feed = finish(*feeder);
  EXPECT_EQ(feed.status.code, 0) << feed.errors;
  EXPECT_EQ(jsonNumberOf(feed.output, "frames_dropped_no_buffer_free"), 0) << feed.output;
  EXPECT_EQ(record.status.code, 0) << record.errors;
  EXPECT_GE(jsonNumberOf(record.output, "frames_relayed"), 1) << record.output;
  EXPECT_EQ(jsonNumberOf(record.output, "frames_placeholder_after_relay"), 0)
      << "the host's frames never stopped coming: " << record.output;
  for (int i = GetParam().hoarders; i < GetParam().hoarders + GetParam().frozen; ++i) {
    ASSERT_TRUE(stuck[i]->sendSignal(SIGCONT));
    EXPECT_EQ(stuck[i]->readLine(Stream::standardOutput), "dropped") << "the frozen one";
  }
}

INSTANTIATE_TEST_SUITE_P(Consumers, StuckConsumersTest,
                         testing::Values(StuckConsumers{"TwoKeepEveryFrame", 2, 0},
                                         StuckConsumers{"FourKeepEveryFrame", 4, 0},
                                         StuckConsumers{"OneIsFrozen", 0, 1}),
                         caseName);

TEST_F(AgainstTheServiceTest, RecordSaysSoWhenTheServiceGoesAway) {
  std::unique_ptr<ChildProcess> recorder = watchingRecorder({"--seconds", "600"});
  service.kill();
  Ended record = finish(*recorder);
  EXPECT_EQ(record.status.code, 1) << record.errors;
  EXPECT_NE(record.errors.find("velmcam record: the camera service went away after "),
            std::string::npos)
      << record.errors;
}

}  // namespace
