#include "CoreMediaIO/PipeWire/CMIOPipeWireBridge.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "PlaceholderFrame.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"
#include "support/GStreamerConsumer.h"
#include "support/MediaSamples.h"
#include "support/Pictures.h"
#include "support/PipeWireDaemon.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::GStreamerConsumer;
using test_support::kGenerousDeadline;
using test_support::Picture;
using test_support::PipeWireDaemon;
using test_support::PrivateRuntimeDir;
using Clock = std::chrono::steady_clock;

const std::string kNodeName = "velm-editor-camera-program";
const std::string kProgramStreamID = "1D4E5F60-8A72-4B93-A1C5-2E3F4A5B6C7D";
const std::string kSinkStreamID = "2E5F6A71-9B83-4CA4-B2D6-3F4A5B6C7D8E";
constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;
const std::vector<std::string> kCameraCaps{"!", "video/x-raw,format=BGRA,width=1920,height=1080"};

std::vector<std::string> operator+(std::vector<std::string> first,
                                   const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A consumer that reports every frame it gets.
const GStreamerConsumer::Options kReportingSink{
    .downstream =
        kCameraCaps + std::vector<std::string>{"!", "fakesink", "silent=false", "sync=false"},
    .reportFrames = true};

// Polls `condition` until it holds; false at the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = kGenerousDeadline) {
  auto giveUpAt = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > giveUpAt) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- Pictures ----------------------------------------------------------------------

const Picture& placeholderPicture() {
  static const Picture picture =
      test_support::pictureOf(PlaceholderFrame::pixelBuffer(kWidth, kHeight).get());
  return picture;
}

// Frame `index` of a host: every pixel differs from its neighbours and from the same
// pixel of other frames, and the first pixel's blue names the frame.
void drawMarker(std::uint8_t* into, std::size_t bytesPerRow, std::uint8_t index) {
  for (std::size_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = into + y * bytesPerRow;
    for (std::size_t x = 0; x < kWidth; ++x) {
      row[x * 4 + 0] = index;
      row[x * 4 + 1] = static_cast<std::uint8_t>(x + y);
      row[x * 4 + 2] = static_cast<std::uint8_t>(x * 7 + y * 3 + index);
      row[x * 4 + 3] = 0xFF;
    }
  }
}

Ref<CMSampleBuffer> makeMarkerFrame(std::uint8_t index) {
  Ref<CVPixelBuffer> pixels = makePixelBuffer(kWidth, kHeight);
  CVPixelBufferLockBaseAddress(pixels.get(), 0);
  drawMarker(static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels.get())),
             CVPixelBufferGetBytesPerRow(pixels.get()), index);
  CVPixelBufferUnlockBaseAddress(pixels.get(), 0);
  return makeSampleBuffer(pixels.get(), {CMTimeMake(1, 30), CMTimeMake(index, 30), kCMTimeInvalid});
}

// What a saved frame shows.
struct Seen {
  enum Kind { placeholder, marker, unknown } kind;
  int index = -1;
};

Seen classify(const Picture& picture) {
  if (picture == placeholderPicture()) return {Seen::placeholder};
  if (picture.width != kWidth || picture.height != kHeight) return {Seen::unknown};
  Picture marker{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4)};
  drawMarker(marker.bgra.data(), kWidth * 4, picture.bgra[0]);
  if (picture == marker) return {Seen::marker, picture.bgra[0]};
  return {Seen::unknown};
}

// The frames a consumer saved as numbered PNG files, in order; the last file may be cut
// short by the consumer's end and is left out.
std::vector<Seen> savedFrames(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (!files.empty()) files.pop_back();
  std::vector<Seen> seen;
  for (const auto& file : files) {
    std::optional<Picture> picture = test_support::loadPng(file);
    seen.push_back(picture ? classify(*picture) : Seen{Seen::unknown});
  }
  return seen;
}

// Whether the newest frame the consumer has saved whole shows the placeholder.
bool lastCompleteFrameIsThePlaceholder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  if (files.size() < 2) return false;
  std::sort(files.begin(), files.end());
  std::optional<Picture> picture = test_support::loadPng(files[files.size() - 2]);
  return picture && classify(*picture).kind == Seen::placeholder;
}

std::size_t filesIn(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// GStreamer saves every frame it gets as a PNG while `feed` plays a host, and on until the
// placeholder has had time to come back; what the frames showed, in order.
template <class Feed>
std::vector<Seen> framesSeenAroundAHost(const PipeWireDaemon& daemon,
                                        const std::filesystem::path& folder, Feed feed) {
  std::filesystem::create_directory(folder);
  GStreamerConsumer consumer(
      daemon, kNodeName,
      {.downstream = kCameraCaps +
                     std::vector<std::string>{"!", "videoconvert", "!", "pngenc",
                                              "compression-level=1", "!", "multifilesink",
                                              "location=" + (folder / "frame-%05d.png").string()}});
  EXPECT_TRUE(consumer.linked());
  EXPECT_TRUE(eventually([&] { return filesIn(folder) >= 2; })) << "GStreamer saved nothing";
  feed();
  auto quietSince = Clock::now();
  // More than the camera's one second of staleness, and on until GStreamer has saved the
  // placeholder again: on a busy machine its encoder may still be saving host frames long
  // after they were sent.
  EXPECT_TRUE(eventually([&] {
    return Clock::now() - quietSince > 1500ms && lastCompleteFrameIsThePlaceholder(folder);
  })) << "GStreamer never saved the placeholder again";
  consumer.process().sendSignalToGroup(SIGKILL);
  consumer.process().reap();
  return savedFrames(folder);
}

// The placeholder, then host frames 1 to `markers` (some may be lost, none changed or out
// of order), then the placeholder again.
void expectHostFramesBetweenPlaceholders(const std::vector<Seen>& seen, int markers) {
  // "P P 1 2 4 ? P": placeholder, host frames by number, anything else.
  std::string shown;
  for (const Seen& frame : seen) {
    shown += frame.kind == Seen::placeholder ? "P "
             : frame.kind == Seen::marker    ? std::to_string(frame.index) + " "
                                             : "? ";
  }
  SCOPED_TRACE("frames GStreamer saved: " + shown);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, Seen::placeholder) << "before the host fed anything";
  EXPECT_EQ(seen.back().kind, Seen::placeholder) << "after the host went quiet";
  int hostFrames = 0;
  int lastIndex = 0;
  for (const Seen& frame : seen) {
    EXPECT_NE(frame.kind, Seen::unknown)
        << "a frame that is neither the placeholder nor a host frame";
    if (frame.kind != Seen::marker) continue;
    ++hostFrames;
    EXPECT_GT(frame.index, lastIndex) << "host frames out of order";
    EXPECT_LE(frame.index, markers);
    lastIndex = frame.index;
  }
  EXPECT_GE(hostFrames, 1) << "no host frame reached GStreamer";
}

// ---- The camera in this process ----------------------------------------------------

// The camera, run in this process with a PipeWire daemon of the test's own and the bridge
// publishing its output stream there.
class InProcessCameraNodeTest : public testing::Test {
 protected:
  InProcessCameraNodeTest() {
    // Before any thread of the bridge reads the environment.
    for (const auto& [name, value] : daemon.environment()) setenv(name.c_str(), value.c_str(), 1);
    CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
    Ref<NSError> error;
    bridge = CMIOPipeWireBridge::start(&error);
    EXPECT_TRUE(bridge) << (error ? error->localizedDescription() : "");
  }
  ~InProcessCameraNodeTest() override {
    bridge.reset();
    cmio_testing::resetService();
  }

  std::size_t outputClientCount() {
    return camera->deviceSource->sourceStream->stream->streamingClients().size();
  }

  PrivateRuntimeDir runtime;
  PipeWireDaemon daemon{runtime.path()};
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  std::unique_ptr<CMIOPipeWireBridge> bridge;
};

TEST_F(InProcessCameraNodeTest,
       HostFramesReachGStreamerUnchangedAndThePlaceholderReturnsWhenTheHostGoesQuiet) {
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(daemon.waitForNode(kNodeName));
  Ref<CMIOClientConnection> host = CMIOClientConnection::connect(
      {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->startStream(
      kSinkStreamID,
      CMIOStreamClientCallbacks{dispatch_queue_create("host", DISPATCH_QUEUE_SERIAL), {}, {}},
      nullptr));
  // A host at 30 frames a second for a second and a half, then nothing.
  constexpr int kMarkers = 45;
  std::vector<Seen> seen = framesSeenAroundAHost(daemon, runtime.path() / "frames", [&] {
    for (int index = 1; index <= kMarkers; ++index) {
      Ref<CMSampleBuffer> frame = makeMarkerFrame(static_cast<std::uint8_t>(index));
      host->enqueueSampleBuffer(kSinkStreamID, frame.get(),
                                CMIOExtensionStreamDiscontinuityFlagNone, nullptr);
      std::this_thread::sleep_for(33ms);
    }
  });
  expectHostFramesBetweenPlaceholders(seen, kMarkers);
  CMIOPipeWireBridge::Counters counters = bridge->counters();
  EXPECT_LE(counters.pixelCopies, counters.framesQueued)
      << "more than one copy of the pixels per frame";
}

TEST_F(InProcessCameraNodeTest,
       TheBridgeStreamsFromTheOutputOnlyWhileGStreamerDoesAndCopiesThePlaceholderOnce) {
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(daemon.waitForNode(kNodeName));
  EXPECT_EQ(outputClientCount(), 0u) << "streams before anybody watches";
  {
    GStreamerConsumer consumer(daemon, kNodeName, kReportingSink);
    ASSERT_TRUE(consumer.linked());
    for (int frame = 0; frame < 30; ++frame) ASSERT_TRUE(consumer.nextFrame());
    EXPECT_EQ(outputClientCount(), 1u);
    // The placeholder is the same picture every time: once in each PipeWire buffer is enough.
    CMIOPipeWireBridge::Counters counters = bridge->counters();
    EXPECT_GE(counters.framesQueued, 30u);
    EXPECT_LE(counters.pixelCopies, 16u);
    consumer.process().sendSignalToGroup(SIGINT);
    EXPECT_TRUE(consumer.process().waitForExit());
  }
  EXPECT_TRUE(eventually([&] { return outputClientCount() == 0; }))
      << "still streams after GStreamer stopped";
}

TEST_F(InProcessCameraNodeTest, AConsumerThatStallsLosesFramesAndTheCameraGoesOn) {
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(daemon.waitForNode(kNodeName));
  GStreamerConsumer consumer(daemon, kNodeName, kReportingSink);
  ASSERT_TRUE(consumer.linked());
  ASSERT_TRUE(consumer.nextFrame());
  // Another consumer of the camera, in this process.
  Ref<CMIOClientConnection> other =
      CMIOClientConnection::connect({getpid(), std::nullopt}, nullptr);
  ASSERT_TRUE(other);
  auto delivered = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(
      other->startStream(kProgramStreamID,
                         {dispatch_queue_create("other-consumer", DISPATCH_QUEUE_SERIAL),
                          [delivered](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags,
                                      std::uint64_t) { ++*delivered; },
                          {}},
                         nullptr));

  consumer.process().sendSignal(SIGSTOP);
  std::uint64_t droppedBefore = bridge->counters().framesDropped;
  int deliveredBefore = *delivered;
  EXPECT_TRUE(eventually([&] { return bridge->counters().framesDropped >= droppedBefore + 10; }))
      << "a stalled consumer holds frames back";
  EXPECT_GE(*delivered, deliveredBefore + 10) << "the camera waited for the stalled consumer";
  consumer.process().sendSignal(SIGCONT);
  // Frames flow again, with a gap in their sequence numbers where they were lost.
  std::optional<GStreamerConsumer::Frame> previous = consumer.nextFrame();
  bool gap = false;
  for (int frame = 0; previous && frame < 300 && !gap; ++frame) {
    std::optional<GStreamerConsumer::Frame> next = consumer.nextFrame();
    ASSERT_TRUE(next) << "no frames after the stall";
    gap = next->offset > previous->offset + 1;
    previous = next;
  }
  EXPECT_TRUE(gap);
  other->disconnect();
}

// What a consumer asks the node for, and whether the camera's BGRA needs converting.
struct ConsumerFormat {
  const char* name;
  std::vector<std::string> caps;
  bool converted;
};

const ConsumerFormat kConsumerFormats[] = {
    {"BGRA", kCameraCaps, false},
    {"BGRx", {"!", "video/x-raw,format=BGRx,width=1920,height=1080"}, false},
    // BT.601 at limited range, as the node says of its YUV formats.
    {"NV12", {"!", "video/x-raw,format=NV12,width=1920,height=1080,colorimetry=bt601"}, true},
    {"I420", {"!", "video/x-raw,format=I420,width=1920,height=1080,colorimetry=bt601"}, true},
    {"YUY2", {"!", "video/x-raw,format=YUY2,width=1920,height=1080,colorimetry=bt601"}, true},
};

class InProcessCameraNodeFormatTest : public InProcessCameraNodeTest,
                                      public testing::WithParamInterface<ConsumerFormat> {};

TEST_P(InProcessCameraNodeFormatTest, TheBridgeConvertsOnlyForAConsumerThatNegotiatedYUV) {
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(daemon.waitForNode(kNodeName));
  GStreamerConsumer consumer(
      daemon, kNodeName,
      {.downstream = GetParam().caps +
                     std::vector<std::string>{"!", "fakesink", "silent=false", "sync=false"},
       .reportFrames = true});
  ASSERT_TRUE(consumer.linked());
  for (int frame = 0; frame < 30; ++frame) ASSERT_TRUE(consumer.nextFrame());
  CMIOPipeWireBridge::Counters counters = bridge->counters();
  if (GetParam().converted) {
    EXPECT_GT(counters.conversions, 0u);
    // The placeholder is converted once into each PipeWire buffer, as it is copied.
    EXPECT_LE(counters.conversions, 16u);
  } else {
    EXPECT_EQ(counters.conversions, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, InProcessCameraNodeFormatTest,
                         testing::ValuesIn(kConsumerFormats), caseName);

TEST(InProcessServiceTest, AProcessThatIsNoExtensionPublishesNoNode) {
  PrivateRuntimeDir runtime;
  PipeWireDaemon daemon(runtime.path());
  for (const auto& [name, value] : daemon.environment()) setenv(name.c_str(), value.c_str(), 1);
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  // As a test or a tool that runs the camera in process.
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(daemon.nodeIsAbsent(kNodeName));
  cmio_testing::resetService();
}

// ---- The camera's own process ------------------------------------------------------

// The camera's executable as the system runs it, serving its socket in a private runtime
// directory, and a PipeWire daemon there that may come and go.
class CameraServiceNodeTest : public testing::Test {
 protected:
  void startDaemon() { daemon.emplace(service.runtimeDirectory()); }
  bool serviceRuns() { return !service.process().waitForExit(100ms); }
  // Whether the service says, before the deadline, that its node is not published.
  bool saysNotPublished(std::chrono::milliseconds deadline) {
    auto giveUpAt = Clock::now() + deadline;
    while (Clock::now() < giveUpAt) {
      std::optional<std::string> line = service.process().readLine(
          ChildProcess::Stream::standardError,
          std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now()));
      if (!line) return false;
      if (contains(*line, "not published")) return true;
    }
    return false;
  }

  test_support::CameraServiceProcess service;
  std::optional<PipeWireDaemon> daemon;
};

TEST_F(CameraServiceNodeTest, TheNodeShowsTheStreamTheDeviceAndTheFormat) {
  startDaemon();
  std::optional<std::map<std::string, std::string>> properties = daemon->waitForNode(kNodeName);
  ASSERT_TRUE(properties) << "no node named " << kNodeName;
  const std::pair<const char*, const char*> expected[] = {
      {"media.class", "Video/Source"},
      {"media.type", "Video"},
      {"media.category", "Capture"},
      {"media.role", "Camera"},
      {"node.description", "Velm Editor Camera — Program"},
      {"device.name", "Velm Editor Camera"},
      {"device.vendor.name", "Lumaferre"},
      {"device.product.name", "Velm Editor Virtual Camera"},
      {"session.suspend-timeout-seconds", "1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ((*properties)[key], value) << key;

  // pw-dump's JSON with every run of white space made one space.
  std::string dump;
  for (char c : daemon->runTool({"pw-dump", kNodeName}).value_or("")) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      dump += c;
    } else if (!dump.empty() && dump.back() != ' ') {
      dump += ' ';
    }
  }
  // A format for each pixel format, in this order, each with the one size and the same
  // list of rates, 30 a second first; no ranges, which consumers read as their least.
  const std::string rates =
      R"("framerate": { "default": { "num": 30, "denom": 1 }, "alt1": { "num": 60, "denom": 1 }, )"
      R"("alt2": { "num": 50, "denom": 1 }, "alt3": { "num": 30, "denom": 1 }, )"
      R"("alt4": { "num": 25, "denom": 1 }, "alt5": { "num": 24, "denom": 1 }, )"
      R"("alt6": { "num": 20, "denom": 1 }, "alt7": { "num": 15, "denom": 1 }, )"
      R"("alt8": { "num": 10, "denom": 1 }, "alt9": { "num": 5, "denom": 1 }, )"
      R"("alt10": { "num": 1, "denom": 1 } })";
  // BGRA once more at 30 alone: PipeWire's V4L2 layer reads a rate only from such a one.
  const std::string preferredOnly = R"("framerate": { "num": 30, "denom": 1 })";
  std::size_t previous = 0;
  for (auto [pixelFormat, offered] : {std::pair{"BGRA", rates}, {"BGRA", preferredOnly},
                                      {"BGRx", rates}, {"NV12", rates}, {"I420", rates},
                                      {"YUY2", rates}}) {
    std::string offer = std::string(R"("mediaType": "video", "mediaSubtype": "raw", "format": ")") +
                        pixelFormat + R"(", "size": { "width": 1920, "height": 1080 }, )" + offered;
    std::size_t at = dump.find(offer);
    EXPECT_NE(at, std::string::npos) << offer << " is not in\n" << dump;
    if (at == std::string::npos) continue;
    EXPECT_GT(at, previous) << pixelFormat << " out of order";
    previous = at;
  }
  EXPECT_FALSE(contains(dump, R"("min":)")) << "a range in\n" << dump;
}

TEST_F(CameraServiceNodeTest, GStreamerFindsTheNodeAndGetsThePlaceholderAt30FramesASecond) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  GStreamerConsumer consumer(*daemon, kNodeName, kReportingSink);
  ASSERT_TRUE(consumer.linked());
  std::optional<GStreamerConsumer::Frame> first = consumer.nextFrame();
  ASSERT_TRUE(first) << "no frame reached GStreamer";
  std::vector<GStreamerConsumer::Frame> frames{*first};
  for (std::optional<GStreamerConsumer::Frame> frame;
       (frame = consumer.nextFrame()) && frame->arrivedAt - first->arrivedAt < 3s;) {
    EXPECT_GT(frame->offset, frames.back().offset) << "sequence numbers go back";
    frames.push_back(*frame);
  }
  // A loaded machine may deliver fewer than the 90 that three seconds bring; never more.
  EXPECT_GE(frames.size(), 4u);
  EXPECT_LE(frames.size(), 120u);
  // What the node carried, lost frames included, counted by the frames' own sequence
  // numbers and time stamps: the placeholder's 30 a second, not PipeWire's own clock.
  ASSERT_TRUE(frames.front().ptsNs && frames.back().ptsNs);
  double seconds = static_cast<double>(*frames.back().ptsNs - *frames.front().ptsNs) / 1e9;
  ASSERT_GT(seconds, 0.0);
  double rate = static_cast<double>(frames.back().offset - frames.front().offset) / seconds;
  EXPECT_GT(rate, 20.0);
  EXPECT_LT(rate, 40.0);
}

TEST_F(CameraServiceNodeTest, AFrameGStreamerSavedIsThePlaceholderPicture) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  std::filesystem::path saved = service.runtimeDirectory() / "frame.png";
  GStreamerConsumer consumer(
      *daemon, kNodeName,
      {.downstream =
           kCameraCaps + std::vector<std::string>{"!", "videoconvert", "!", "pngenc", "!",
                                                  "filesink", "location=" + saved.string()},
       .sourceProperties = {"num-buffers=1"}});
  ASSERT_TRUE(consumer.linked());
  std::optional<test_support::ExitStatus> status = consumer.process().waitForExit();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->code, 0);
  std::optional<Picture> picture = test_support::loadPng(saved);
  ASSERT_TRUE(picture) << "no PNG at " << saved;
  EXPECT_TRUE(*picture == placeholderPicture()) << "the saved frame is not the placeholder";
}

class CameraServiceNodeFormatTest : public CameraServiceNodeTest,
                                    public testing::WithParamInterface<ConsumerFormat> {};

// What a consumer of each format saves, made RGB again by GStreamer, against the
// placeholder: the same bytes in BGRA and BGRx; through YUV, within what subsampled chroma
// and 8-bit rounding lose (35 dB; about 38.6 here, where a consumer that took the values
// for full range gets about 26). The placeholder's greys look alike in any matrix; the
// test pattern's colour bars tell them apart.
TEST_P(CameraServiceNodeFormatTest, AConsumerOfEachFormatSavesThePlaceholderPicture) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  std::filesystem::path saved = service.runtimeDirectory() / "frame.png";
  GStreamerConsumer consumer(
      *daemon, kNodeName,
      {.downstream = GetParam().caps +
                     std::vector<std::string>{"!", "videoconvert", "!", "pngenc", "!", "filesink",
                                              "location=" + saved.string()},
       .sourceProperties = {"num-buffers=1"}});
  ASSERT_TRUE(consumer.linked());
  std::optional<test_support::ExitStatus> status = consumer.process().waitForExit();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->code, 0);
  std::optional<Picture> picture = test_support::loadPng(saved);
  ASSERT_TRUE(picture) << "no PNG at " << saved;
  if (GetParam().converted) {
    EXPECT_GE(test_support::psnr(*picture, placeholderPicture()), 35.0);
  } else {
    EXPECT_TRUE(*picture == placeholderPicture()) << "the saved frame is not the placeholder";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraServiceNodeFormatTest, testing::ValuesIn(kConsumerFormats),
                         caseName);

struct NegotiatedRate {
  const char* name;
  const char* framerate;
  double least;
  double most;
};

class CameraServiceNodeRateTest : public CameraServiceNodeTest,
                                  public testing::WithParamInterface<NegotiatedRate> {};

// The placeholder comes at 30 a second: a consumer that asked for 15 gets 15, one that
// asked for 60 gets the camera's 30, and none gets more than it asked for. A busy machine
// may deliver fewer.
TEST_P(CameraServiceNodeRateTest, FramesComeAtTheCamerasRateAndNeverFasterThanNegotiated) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  GStreamerConsumer consumer(
      *daemon, kNodeName,
      {.downstream = {"!", std::string("video/x-raw,format=BGRA,framerate=") + GetParam().framerate,
                      "!", "fakesink", "silent=false", "sync=false"},
       .reportFrames = true});
  ASSERT_TRUE(consumer.linked());
  std::optional<GStreamerConsumer::Frame> first = consumer.nextFrame();
  ASSERT_TRUE(first) << "no frame reached GStreamer";
  GStreamerConsumer::Frame last = *first;
  int frames = 1;
  for (std::optional<GStreamerConsumer::Frame> frame;
       (frame = consumer.nextFrame()) && frame->arrivedAt - first->arrivedAt < 3s;) {
    last = *frame;
    ++frames;
  }
  ASSERT_GE(frames, 4);
  // What the node sent, counted by the frames' own sequence numbers and time stamps, so
  // that frames a busy consumer lost count too.
  ASSERT_TRUE(first->ptsNs && last.ptsNs);
  double seconds = static_cast<double>(*last.ptsNs - *first->ptsNs) / 1e9;
  ASSERT_GT(seconds, 0.0);
  double rate = static_cast<double>(last.offset - first->offset) / seconds;
  EXPECT_GE(rate, GetParam().least);
  EXPECT_LE(rate, GetParam().most);
}

INSTANTIATE_TEST_SUITE_P(Rates, CameraServiceNodeRateTest,
                         testing::Values(NegotiatedRate{"Fifteen", "15/1", 5.0, 16.5},
                                         NegotiatedRate{"Thirty", "30/1", 10.0, 32.0},
                                         NegotiatedRate{"Sixty", "60/1", 10.0, 32.0}),
                         caseName);

TEST_F(CameraServiceNodeTest, WithoutADaemonTheServiceSaysSoOnceAndPublishesWhenOneStarts) {
  EXPECT_TRUE(saysNotPublished(kGenerousDeadline));
  // It waits for a daemon; still, it says so only once.
  EXPECT_FALSE(saysNotPublished(1500ms));
  EXPECT_TRUE(serviceRuns());
  startDaemon();
  EXPECT_TRUE(daemon->waitForNode(kNodeName));
}

TEST_F(CameraServiceNodeTest,
       TheServiceOutlivesItsDaemonServingItsSocketAndPublishesAgainOnTheNextOne) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  // A consumer of the camera's own socket, streaming all along.
  Ref<CMIOClientConnection> socketConsumer = service.connect();
  ASSERT_TRUE(socketConsumer);
  auto delivered = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(socketConsumer->startStream(
      kProgramStreamID,
      {dispatch_queue_create("socket-consumer", DISPATCH_QUEUE_SERIAL),
       [delivered](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
         ++*delivered;
       },
       {}},
      nullptr));
  // What it said before this daemon came, if it came after the service.
  saysNotPublished(500ms);
  {
    GStreamerConsumer consumer(*daemon, kNodeName, kReportingSink);
    ASSERT_TRUE(consumer.linked());
    ASSERT_TRUE(consumer.nextFrame());
    daemon->kill();
  }
  daemon.reset();
  EXPECT_TRUE(saysNotPublished(kGenerousDeadline)) << "silent about the daemon it lost";
  int deliveredWhenKilled = *delivered;
  EXPECT_TRUE(eventually([&] { return *delivered >= deliveredWhenKilled + 10; }))
      << "the socket consumer no longer gets frames";
  EXPECT_TRUE(serviceRuns());

  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName)) << "not published again";
  GStreamerConsumer consumer(*daemon, kNodeName, kReportingSink);
  ASSERT_TRUE(consumer.linked());
  EXPECT_TRUE(consumer.nextFrame());
  socketConsumer->disconnect();
}

TEST_F(CameraServiceNodeTest, FramesAHostSendsThroughTheSocketReachGStreamerUnchanged) {
  startDaemon();
  ASSERT_TRUE(daemon->waitForNode(kNodeName));
  // velmcam plays the host from raw frames, signed as the host application is, for long
  // enough that a consumer slowed by a busy machine still takes some of them.
  constexpr int kMarkers = 30;
  std::filesystem::path markers = service.runtimeDirectory() / "markers.bgra";
  {
    std::ofstream out(markers, std::ios::binary);
    std::vector<std::uint8_t> marker(kWidth * kHeight * 4);
    for (int index = 1; index <= kMarkers; ++index) {
      drawMarker(marker.data(), kWidth * 4, static_cast<std::uint8_t>(index));
      out.write(reinterpret_cast<const char*>(marker.data()),
                static_cast<std::streamsize>(marker.size()));
    }
  }
  std::vector<Seen> seen =
      framesSeenAroundAHost(*daemon, service.runtimeDirectory() / "frames", [&] {
        ChildProcess host({"sh", "-c",
                           "exec \"$0\" feed --source - --fps 15 --frames " +
                               std::to_string(kMarkers) + " --socket \"$1\" < \"$2\"",
                           VELMCAM_PATH, service.socketPath().string(), markers.string()});
        std::optional<test_support::ExitStatus> status = host.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << "velmcam feed failed";
      });
  std::filesystem::remove(markers);
  expectHostFramesBetweenPlaceholders(seen, kMarkers);
}

}  // namespace
