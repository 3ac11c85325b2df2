// The camera as the applications people use see it: Chromium and Firefox through the
// camera portal, GStreamer, and V4L2 programs through PipeWire's V4L2 layer, each in a
// desktop-like session of the test's own, against the confined VelmCameraExtension.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "PlaceholderFrame.h"
#include "support/Browser.h"
#include "support/CameraPageServer.h"
#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"
#include "support/DesktopSession.h"
#include "support/Files.h"
#include "support/Pictures.h"
#include "support/PipeWireV4L2.h"

namespace {

using namespace std::chrono_literals;
using test_support::Browser;
using test_support::CameraPageServer;
using test_support::ChildProcess;
using test_support::DesktopSession;
using test_support::kGenerousDeadline;
using test_support::Picture;
using test_support::PipeWireV4L2;
using Clock = std::chrono::steady_clock;

const std::string kNodeName = "velm-editor-camera-program";
const std::string kCameraName = "Velm Editor Camera — Program";
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Through YUV (the browsers draw every camera through it) a picture keeps about 47 dB in
// the browsers and 38 dB through GStreamer; a consumer that reads limited range as full
// gets about 26.
constexpr double kLeastPsnr = 35;
constexpr double kLeastFramesPerSecond = 4;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = kGenerousDeadline) {
  auto giveUpAt = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > giveUpAt) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const Picture& placeholderPicture() {
  static const Picture picture =
      test_support::pictureOf(PlaceholderFrame::pixelBuffer(kWidth, kHeight).get());
  return picture;
}

// ---- The host's test pattern ---------------------------------------------------------

struct Bar {
  const char* name;
  std::array<int, 3> rgb;
};

// velmcam feed's bars at 75%, left to right; they scroll, so any rotation of these.
constexpr std::array<Bar, 7> kBars{{{"grey", {191, 191, 191}},
                                    {"yellow", {191, 191, 0}},
                                    {"cyan", {0, 191, 191}},
                                    {"green", {0, 191, 0}},
                                    {"magenta", {191, 0, 191}},
                                    {"red", {191, 0, 0}},
                                    {"blue", {0, 0, 191}}}};
// How far a bar's mean may lie from its colour in any channel: rounding through YUV and
// back, where BT.709 values read as BT.601 (or the reverse) move the bars by 20 or more.
constexpr int kBarTolerance = 16;

// The bars along one row near the top of a test-pattern frame, as the names of their
// colours from left to right ("?" for a stretch like none), each with its mean colour.
struct SeenBar {
  std::string name;
  std::array<double, 3> meanRgb;
  int width;
};

std::vector<SeenBar> barsAlongTheTop(const Picture& picture) {
  std::vector<SeenBar> bars;
  std::uint32_t y = picture.height / 10;
  for (std::uint32_t x = 0; x < picture.width; ++x) {
    const std::uint8_t* bgra = picture.pixel(x, y);
    std::array<int, 3> rgb{bgra[2], bgra[1], bgra[0]};
    std::string name = "?";
    for (const Bar& bar : kBars) {
      bool near = true;
      for (int channel = 0; channel < 3; ++channel)
        near = near && std::abs(rgb[channel] - bar.rgb[channel]) <= 48;
      if (near) name = bar.name;
    }
    if (bars.empty() || bars.back().name != name) bars.push_back({name, {0, 0, 0}, 0});
    SeenBar& current = bars.back();
    for (int channel = 0; channel < 3; ++channel) current.meanRgb[channel] += rgb[channel];
    ++current.width;
  }
  for (SeenBar& bar : bars)
    for (double& channel : bar.meanRgb) channel /= bar.width;
  // Edges blend two colours for a pixel or two; a bar cut by the picture's edge comes back
  // at the other side.
  std::erase_if(bars, [](const SeenBar& bar) { return bar.width < 8; });
  return bars;
}

void expectTestPatternBars(const Picture& picture) {
  ASSERT_EQ(picture.width, kWidth);
  ASSERT_EQ(picture.height, kHeight);
  std::vector<SeenBar> bars = barsAlongTheTop(picture);
  std::string seen;
  for (const SeenBar& bar : bars) seen += bar.name + " ";
  SCOPED_TRACE("bars along the top: " + seen);
  ASSERT_GE(bars.size(), 7u);
  // Where the first whole bar starts the cycle, each next one is the next colour.
  auto indexOf = [](const std::string& name) {
    for (std::size_t i = 0; i < kBars.size(); ++i)
      if (name == kBars[i].name) return static_cast<int>(i);
    return -1;
  };
  int first = indexOf(bars[0].name);
  ASSERT_GE(first, 0) << "the first bar is no colour of the pattern";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    int expected = static_cast<int>((static_cast<std::size_t>(first) + i) % kBars.size());
    // The last stretch may be the first bar again, cut by the edge.
    EXPECT_EQ(bars[i].name, kBars[static_cast<std::size_t>(expected)].name) << "bar " << i;
    int index = indexOf(bars[i].name);
    if (index < 0 || bars[i].width < 100) continue;
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(bars[i].meanRgb[channel], kBars[static_cast<std::size_t>(index)].rgb[channel],
                  kBarTolerance)
          << bars[i].name << " bar, " << "RGB"[channel];
  }
}

// ---- The session ---------------------------------------------------------------------

// The confined camera service and a desktop-like session around it, in one private
// runtime directory; the camera's node published in the session's PipeWire.
class CameraAppsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.pipeWire().waitForNode(kNodeName)) << "the camera's node did not appear";
  }

  // velmcam feed plays the host: the moving test pattern at 30 frames a second.
  std::unique_ptr<ChildProcess> startFeed() {
    auto feed = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELMCAM_PATH, "feed", "--seconds", "600", "--socket",
                                 service.socketPath().string()},
        ChildProcess::Options{service.clientEnvironment(), "/dev/null",
                              service.runtimeDirectory() / "feed.log"});
    // A second of it, so that the consumers have moved on from the placeholder.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(feed->waitForExit(0ms)) << test_support::readFile(service.runtimeDirectory() /
                                                                   "feed.log");
    return feed;
  }

  // How many consumers PipeWire links to the camera's output now.
  int consumersLinked() const {
    std::string links = session.pipeWire().runTool({"pw-link", "--links"}).value_or("");
    int count = 0;
    for (std::size_t at = 0; (at = links.find("|<- " + kNodeName + ":", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }

  std::string nodeState() const {
    std::string info = session.pipeWire().runTool({"pw-cli", "info", kNodeName}).value_or("");
    std::size_t at = info.find("state: \"");
    return at == std::string::npos ? "" : info.substr(at + 8, info.find('"', at + 8) - at - 8);
  }

  test_support::CameraServiceProcess service;
  DesktopSession session{service.runtimeDirectory()};
};

// ---- Browsers ------------------------------------------------------------------------

class BrowserCameraTest : public CameraAppsTest,
                          public testing::WithParamInterface<Browser::Kind> {
 protected:
  // The page opens the camera as a video call would.
  CameraPageServer::Report openCamera() {
    std::optional<CameraPageServer::Report> opened = page.ask("open");
    EXPECT_TRUE(opened) << Browser::nameOf(GetParam()) << " did not answer";
    return opened.value_or(CameraPageServer::Report{});
  }

  // Two seconds of frames counted by the page, and the last drawn through a canvas.
  std::pair<double, std::optional<Picture>> measure() {
    std::optional<CameraPageServer::Report> measured = page.ask("measure");
    EXPECT_TRUE(measured);
    if (!measured) return {0, std::nullopt};
    EXPECT_EQ((*measured)["result"], "measured") << (*measured)["error"];
    std::optional<std::string> png = test_support::decodeBase64((*measured)["png"]);
    return {std::atof((*measured)["framesPerSecond"].c_str()),
            png ? test_support::decodePng(*png) : std::nullopt};
  }

  CameraPageServer page;
  Browser browser{GetParam(), session, page.url()};
};

std::string browserName(const testing::TestParamInfo<Browser::Kind>& info) {
  return Browser::nameOf(info.param);
}

TEST_P(BrowserCameraTest, ListsTheCameraAndGetsThePlaceholderAt1920x1080And30FramesASecond) {
  CameraPageServer::Report opened = openCamera();
  ASSERT_EQ(opened["result"], "opened") << opened["error"];
  EXPECT_EQ(opened["cameras"], kCameraName);
  EXPECT_EQ(opened["label"], kCameraName);
  EXPECT_EQ(opened["width"], "1920");
  EXPECT_EQ(opened["height"], "1080");
  EXPECT_EQ(opened["frameRate"], "30");
  auto [framesPerSecond, picture] = measure();
  // The placeholder's 30 a second, counted as the page saw them: a busy machine's browser
  // shows fewer (8 a second under a loaded sanitizer run), never many more; a rate read as
  // its least would give one.
  EXPECT_GE(framesPerSecond, kLeastFramesPerSecond);
  EXPECT_LE(framesPerSecond, 33.0);
  ASSERT_TRUE(picture) << "the page's canvas gave no picture";
  EXPECT_GE(test_support::psnr(*picture, placeholderPicture()), kLeastPsnr);
}

TEST_P(BrowserCameraTest, ShowsTheHostsTestPatternWithItsColoursInOrderWhileVelmcamFeeds) {
  CameraPageServer::Report opened = openCamera();
  ASSERT_EQ(opened["result"], "opened") << opened["error"];
  std::unique_ptr<ChildProcess> feed = startFeed();
  auto [framesPerSecond, picture] = measure();
  EXPECT_GE(framesPerSecond, kLeastFramesPerSecond);
  EXPECT_LE(framesPerSecond, 33.0);
  ASSERT_TRUE(picture) << "the page's canvas gave no picture";
  EXPECT_LT(test_support::psnr(*picture, placeholderPicture()), 20.0) << "still the placeholder";
  expectTestPatternBars(*picture);
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserCameraTest,
                         testing::Values(Browser::Kind::chromium, Browser::Kind::firefox),
                         browserName);

class ChromiumTabTest : public CameraAppsTest {
 protected:
  CameraPageServer page;
  Browser browser{Browser::Kind::chromium, session, page.url()};
};

TEST_F(ChromiumTabTest, ClosingTheTabLeavesTheCameraWithoutConsumersAndStopsItsOutput) {
  std::optional<CameraPageServer::Report> opened = page.ask("open");
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["result"], "opened") << (*opened)["error"];
  EXPECT_TRUE(eventually([&] { return consumersLinked() == 1 && nodeState() == "running"; }))
      << "linked: " << consumersLinked() << ", node " << nodeState();
  ASSERT_TRUE(browser.closeTab(page.url()));
  EXPECT_TRUE(eventually([&] { return consumersLinked() == 0; }))
      << "the closed tab still holds the camera";
  EXPECT_TRUE(eventually([&] { return nodeState() != "running"; }))
      << "the camera's output still runs: " << nodeState();
  EXPECT_FALSE(browser.process().waitForExit(0ms)) << "the browser ended with its tab";
}

// ---- GStreamer, asking for NV12 -------------------------------------------------------

// GStreamer's pipewiresrc asks for NV12 (BT.601, limited range, as the node says) and
// saves one frame, linked to the camera by WirePlumber as on a desktop.
std::optional<Picture> nv12FrameGStreamerSaves(const DesktopSession& session,
                                               const std::filesystem::path& png) {
  ChildProcess gstreamer(
      DesktopSession::command(
          {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=1",
           "!", "video/x-raw,format=NV12,width=1920,height=1080,colorimetry=bt601", "!",
           "videoconvert", "!", "pngenc", "!", "filesink", "location=" + png.string()}),
      session.programOptions("/dev/null", session.runtimeDir() / "gstreamer.log"));
  std::optional<test_support::ExitStatus> status = gstreamer.waitForExit();
  EXPECT_TRUE(status && status->code == 0)
      << test_support::readFile(session.runtimeDir() / "gstreamer.log");
  return test_support::loadPng(png);
}

TEST_F(CameraAppsTest, AnNV12ConsumerGetsThePlaceholderAndTheTestPatternInItsColours) {
  std::optional<Picture> placeholder =
      nv12FrameGStreamerSaves(session, service.runtimeDirectory() / "placeholder.png");
  ASSERT_TRUE(placeholder);
  EXPECT_GE(test_support::psnr(*placeholder, placeholderPicture()), kLeastPsnr);
  std::unique_ptr<ChildProcess> feed = startFeed();
  std::optional<Picture> relayed =
      nv12FrameGStreamerSaves(session, service.runtimeDirectory() / "relayed.png");
  ASSERT_TRUE(relayed);
  expectTestPatternBars(*relayed);
}

// ---- V4L2 programs through PipeWire's V4L2 layer ------------------------------------

class V4L2ProgramTest : public CameraAppsTest {
 protected:
  void SetUp() override {
    if (!PipeWireV4L2::available()) GTEST_SKIP() << "a private /dev needs root";
    CameraAppsTest::SetUp();
  }

  // Runs a V4L2 program to its end: its standard output, and its errors in the log.
  std::string run(const std::string& name, std::vector<std::string> argv) {
    std::filesystem::path log = service.runtimeDirectory() / (name + ".log");
    ChildProcess program(
        DesktopSession::command(
            PipeWireV4L2::command(service.runtimeDirectory() / (name + "-dev"), std::move(argv))),
        session.programOptions(std::nullopt, log));
    std::optional<std::string> output =
        program.readAll(ChildProcess::Stream::standardOutput, kGenerousDeadline);
    std::optional<test_support::ExitStatus> status = program.waitForExit();
    EXPECT_TRUE(status && status->code == 0) << name << " failed:\n" << test_support::readFile(log);
    errors = test_support::readFile(log);
    return output.value_or("");
  }

  std::string errors;
};

TEST_F(V4L2ProgramTest, V4l2CtlListsEachPixelFormatWithItsSizeAndGetsTheRate) {
  std::string listing =
      run("v4l2-ctl", {"v4l2-ctl", "-d", "/dev/video0", "--list-formats-ext", "--get-parm"});
  std::size_t previous = 0;
  for (const char* fourcc : {"'AR24'", "'XR24'", "'NV12'", "'YU12'", "'YUYV'"}) {
    std::size_t at = listing.find(fourcc);
    EXPECT_NE(at, std::string::npos) << fourcc << " is not in\n" << listing;
    if (at == std::string::npos) continue;
    EXPECT_GT(at, previous) << fourcc << " out of order in\n" << listing;
    std::size_t size = listing.find("Size: Discrete 1920x1080", at);
    EXPECT_NE(size, std::string::npos) << fourcc << " has no size in\n" << listing;
    previous = at;
  }
  EXPECT_NE(listing.find("Frames per second: 30.000 (30/1)"), std::string::npos) << listing;
}

TEST_F(V4L2ProgramTest, FfmpegGetsAbout30DistinctFramesASecondOfTheTestPattern) {
  std::unique_ptr<ChildProcess> feed = startFeed();
  std::filesystem::path hashes = service.runtimeDirectory() / "frames.md5";
  run("ffmpeg", {"ffmpeg", "-hide_banner", "-nostdin", "-f", "v4l2", "-i", "/dev/video0", "-t", "3",
                 "-f", "framemd5", hashes.string()});
  // The rate it read from the device, rather than a guess.
  EXPECT_NE(errors.find("30 fps, 30 tbr"), std::string::npos) << errors;
  std::istringstream lines(test_support::readFile(hashes));
  int frames = 0;
  std::set<std::string> distinct;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++frames;
    distinct.insert(line.substr(line.rfind(',') + 1));
  }
  // Three seconds at 30 a second, none made up by duplicating: every frame is another
  // picture of the moving pattern. A busy machine may lose some.
  EXPECT_LE(frames, 93);
  EXPECT_GE(static_cast<int>(distinct.size()), 45);
  EXPECT_GE(static_cast<int>(distinct.size()), frames - 2) << "frames repeated";
}

TEST_F(V4L2ProgramTest, GStreamersV4l2srcNegotiatesAndGetsFrames) {
  std::string output = run("v4l2src", {"gst-launch-1.0", "v4l2src", "device=/dev/video0",
                                       "num-buffers=10", "!", "fakesink"});
  EXPECT_NE(output.find("Got EOS from element"), std::string::npos) << output << errors;
}

// WirePlumber suspends the idle node soon after its last consumer: the next one, as
// another program started a moment later, gets frames as the first did.
TEST_F(V4L2ProgramTest, FfmpegAgainOnceTheLastOneEndedGetsFramesToo) {
  for (int round = 0; round < 2; ++round) {
    std::filesystem::path hashes = service.runtimeDirectory() / "frames.md5";
    run("ffmpeg", {"ffmpeg", "-hide_banner", "-nostdin", "-f", "v4l2", "-i", "/dev/video0",
                   "-frames:v", "10", "-f", "framemd5", "-y", hashes.string()});
    std::istringstream lines(test_support::readFile(hashes));
    int frames = 0;
    for (std::string line; std::getline(lines, line);) frames += !line.empty() && line[0] != '#';
    EXPECT_EQ(frames, 10) << "round " << round;
    EXPECT_TRUE(eventually([&] { return nodeState() == "suspended"; })) << nodeState();
  }
}

}  // namespace
