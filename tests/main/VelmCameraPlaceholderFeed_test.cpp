/*
 * Checks the placeholder picture that the camera sends to consumers while no host input is being
 * relayed. Starting the first consumer creates a timer that ticks at once and then every
 * 33,333,333 ns; a tick sends a frame only when more than a second has passed since the last
 * relayed buffer, or when none was ever relayed. The tests run on a virtual clock: they start
 * streams, let queued work settle, advance the clock and compare arrival times to the nanosecond.
 * Host buffers share one pixel buffer, which is how placeholder frames are told apart.
 */
#include <gtest/gtest.h>

#include "PlaceholderFrame.h"
#include "VelmCameraDeviceSource.h"
#include "main/support/CameraHarness.h"
#include "testing/FaultInjection.h"
#include "support/CaseName.h"

namespace {

using camera_testing::CameraClient;
using camera_testing::CameraHarness;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;
using camera_testing::ReceivedBuffer;

// The timer's period: 1/30 s in whole nanoseconds.
constexpr std::uint64_t kTickNs = 33'333'333;

// The camera and the clock live in the base class, so they exist before the clients below connect
// and outlive them.
class PlaceholderFeedTest : public camera_testing::VirtualCameraTest {
 protected:
  using VirtualCameraTest::VirtualCameraTest;
  // A fault that a test armed but never used up would otherwise hit a later test.
  ~PlaceholderFeedTest() override { platform_testing::clearFaults(); }

  // What a consumer received that the host did not send.
  std::vector<ReceivedBuffer> placeholderFrames(const CameraClient& client) const {
    std::vector<ReceivedBuffer> frames;
    for (const ReceivedBuffer& received : client.received()) {
      // Compared by pixel buffer rather than by sample buffer: host samples are made anew for each
      // push but all wrap hostPixels.
      if (!camera_testing::isSamePixelBuffer(received.sampleBuffer->imageBuffer(),
                                             hostPixels.get()))
        frames.push_back(received);
    }
    return frames;
  }

  std::vector<std::uint64_t> frameTimes(const CameraClient& client) const {
    std::vector<std::uint64_t> times;
    for (const ReceivedBuffer& frame : placeholderFrames(client)) times.push_back(frame.receivedAtNs);
    return times;
  }

  // The host relays one buffer now.
  void relayOneBuffer() {
    Ref<CMSampleBuffer> sample = camera_testing::makeHostSampleBuffer(hostPixels.get(), 0);
    ASSERT_TRUE(host->push(sample.get()));
    camera.settle();
    // The relay time is the start of the staleness period, so callers count on the relay having
    // happened at this very instant.
    ASSERT_EQ(camera.relayState().lastFedAtNs, time.now());
  }

  // Moves the clock to `deadline`, running everything due until then.
  void advanceTo(std::uint64_t deadline) {
    // The difference below is unsigned; a deadline in the past would wrap round to a huge advance.
    ASSERT_GE(deadline, time.now());
    camera.advance(deadline - time.now());
  }

  Ref<CVPixelBuffer> hostPixels = camera_testing::makeHostPixelBuffer();
  std::unique_ptr<CameraClient> host = CameraHarness::connectHost();
  std::unique_ptr<CameraClient> consumer = CameraHarness::connectConsumer();
};

struct Uptime {
  const char* name;
  std::uint64_t startNs;  // of the clock when the test begins
};

void PrintTo(const Uptime& uptime, std::ostream* out) {
  *out << uptime.name;
}

class PlaceholderFirstFrameTest : public PlaceholderFeedTest,
                                  public testing::WithParamInterface<Uptime> {
 protected:
  PlaceholderFirstFrameTest() : PlaceholderFeedTest(GetParam().startNs) {}
};

TEST_P(PlaceholderFirstFrameTest, BeforeAnyInputAFrameComesAtOnceThenThirtyASecond) {
  const std::uint64_t startedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  ASSERT_EQ(placeholderFrames(*consumer).size(), 1u) << "the first frame comes at once";
  // One nanosecond short of a full second: ticks 0 to 30 fall inside, the last at 30 * 33,333,333
  // = 999,999,990 ns, which makes 31 frames and not 30.
  camera.advance(NSEC_PER_SEC - 1);

  std::vector<ReceivedBuffer> frames = placeholderFrames(*consumer);
  ASSERT_EQ(frames.size(), 31u);
  // Asking for the output's size returns the picture the ticks have been using, since the renderer
  // keeps it; a freshly drawn one would be a different buffer and fail the identity check below.
  Ref<CVPixelBuffer> cached = PlaceholderFrame::pixelBuffer(1920, 1080);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ReceivedBuffer& frame = frames[i];
    CMSampleBuffer* sample = frame.sampleBuffer.get();
    EXPECT_EQ(frame.receivedAtNs, startedAt + i * kTickNs) << "frame " << i;
    EXPECT_EQ(frame.hostTimeNs, frame.receivedAtNs) << "frame " << i;
    EXPECT_EQ(frame.discontinuity, CMIOExtensionStreamDiscontinuityFlagNone);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample), CMClockMakeHostTimeFromSystemUnits(frame.hostTimeNs));
    CMTime duration = CMSampleBufferGetDuration(sample);  // == would take 2/60 for 1/30
    EXPECT_EQ(duration.value, 1);
    EXPECT_EQ(duration.timescale, 30);
    EXPECT_TRUE(CMTIME_IS_VALID(duration));
    EXPECT_EQ(duration.epoch, 0);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    EXPECT_TRUE(
        camera_testing::isSamePixelBuffer(CMSampleBufferGetImageBuffer(sample), cached.get()))
        << "every frame wraps the one cached picture";
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(CMSampleBufferGetFormatDescription(sample),
                                                           CMSampleBufferGetImageBuffer(sample)));
    if (i > 0) {
      EXPECT_NE(sample, frames[i - 1].sampleBuffer.get()) << "a new sample buffer each tick";
    }
  }
  CVPixelBuffer* picture = CMSampleBufferGetImageBuffer(frames[0].sampleBuffer.get());
  EXPECT_EQ(CVPixelBufferGetWidth(picture), 1920u);
  EXPECT_EQ(CVPixelBufferGetHeight(picture), 1080u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(picture), kCVPixelFormatType_32BGRA);
}

// Within a second of boot, the time since "never" is under a second, yet it is stale.
INSTANTIATE_TEST_SUITE_P(Clocks, PlaceholderFirstFrameTest,
                         testing::Values(Uptime{"LongAfterBoot",
                                                dispatch_testing::VirtualTime::kDefaultStartNs},
                                         Uptime{"WithinASecondOfBoot", 200 * NSEC_PER_MSEC}),
                         [](const auto& testCase) { return testCase.param.name; });

struct Staleness {
  const char* name;
  std::uint64_t sinceRelayNs;  // from the relay to the tick
  bool sendsFrame;
};

void PrintTo(const Staleness& staleness, std::ostream* out) { *out << staleness.name; }

class PlaceholderStalenessTest : public PlaceholderFeedTest, public testing::WithParamInterface<Staleness> {};

TEST_P(PlaceholderStalenessTest, ATickSendsOnlyMoreThanOneSecondAfterTheLastRelay) {
  const std::uint64_t startedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.settle();
  // Tick 60 lies 1,999,999,980 ns after the start, far enough that a relay one second before it
  // still falls after the stream began. With exactly one second the relay is at 999,999,980 ns, 10
  // ns before tick 30, and ticks 30 to 59 are then all too fresh to send.
  const std::uint64_t tick = startedAt + 60 * kTickNs;
  advanceTo(tick - GetParam().sinceRelayNs);
  relayOneBuffer();
  // Frames from before the relay are dropped, so that anything left must come from a tick after
  // it.
  consumer->forgetReceived();

  advanceTo(tick);
  std::vector<std::uint64_t> times = frameTimes(*consumer);
  EXPECT_EQ(std::count(times.begin(), times.end(), tick), GetParam().sendsFrame ? 1 : 0);
  EXPECT_TRUE(std::all_of(times.begin(), times.end(), [&](std::uint64_t at) { return at == tick; }))
      << "no earlier tick sends";
}

INSTANTIATE_TEST_SUITE_P(Ticks, PlaceholderStalenessTest,
                         testing::Values(Staleness{"HalfASecond", 500'000'000, false},
                                         Staleness{"ExactlyOneSecond", 1'000'000'000, false},
                                         Staleness{"OneNanosecondMore", 1'000'000'001, true}),
                         caseName);

TEST_F(PlaceholderFeedTest, ConsumersShareOneTimerAndTheLastStopEndsTheFrames) {
  auto second = CameraHarness::connectConsumer();
  const std::uint64_t startedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  // Joining 10 ms after the start puts the second consumer between ticks 0 and 1, so a timer of
  // its own would show as a frame off the grid.
  camera.advance(10 * NSEC_PER_MSEC);
  ASSERT_TRUE(second->startStream(kProgramStreamID));
  camera.settle();
  EXPECT_TRUE(frameTimes(*second).empty()) << "a second client makes no new timer";

  // The window ends at 1,010 ms and tick 31 is due only at about 1,033 ms, so the first consumer
  // has ticks 0 to 30 and the second, which missed tick 0, has 1 to 30.
  advanceTo(startedAt + NSEC_PER_SEC + 10 * NSEC_PER_MSEC);
  EXPECT_EQ(frameTimes(*consumer).size(), 31u);
  std::vector<std::uint64_t> secondTimes = frameTimes(*second);
  EXPECT_EQ(secondTimes.size(), 30u);
  for (std::uint64_t at : secondTimes) EXPECT_EQ((at - startedAt) % kTickNs, 0u) << "on the first timer's grid";

  ASSERT_TRUE(consumer->stopStream(kProgramStreamID));
  second->forgetReceived();
  camera.advance(NSEC_PER_SEC);
  EXPECT_EQ(frameTimes(*second).size(), 30u) << "one of two stops: the frames go on";

  // Taken before the last stop, because the relay state gives up its timer then.
  dispatch_source_t timer = camera.relayState().placeholderTimer;
  ASSERT_TRUE(second->stopStream(kProgramStreamID));
  EXPECT_FALSE(camera.relayState().placeholderTimer);
  EXPECT_TRUE(dispatch_source_testcancel(timer)) << "no more ticks";

  // The relay loop carries on without consumers.
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  relayOneBuffer();
  EXPECT_EQ(host->scheduledOutputCount(), 1u);
}

TEST_F(PlaceholderFeedTest, StartingAgainMakesANewTimerWhoseFirstFrameComesAtOnce) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  camera.advance(100 * NSEC_PER_MSEC);
  ASSERT_TRUE(consumer->stopStream(kProgramStreamID));
  camera.settle();
  // The restart comes 112,345,678 ns after the first start, between the old ticks at 99,999,999
  // and 133,333,332 ns, so frames from the old timer could not pass for new ones.
  camera.advance(12'345'678);  // off the old timer's grid
  consumer->forgetReceived();

  const std::uint64_t restartedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  camera.advance(2 * kTickNs);
  EXPECT_EQ(frameTimes(*consumer),
            (std::vector<std::uint64_t>{restartedAt, restartedAt + kTickNs, restartedAt + 2 * kTickNs}));
}

TEST_F(PlaceholderFeedTest, AfterTheInputStopsFramesResumeWithTheFirstTickMoreThanASecondLater) {
  const std::uint64_t startedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.settle();
  // The relay lands at 250,000,777 ns, between ticks. Staleness begins after 1,250,000,777 ns, so
  // tick 37 at 1,233,333,321 ns is still silent and tick 38 at 1,266,666,654 ns is the first to
  // send.
  camera.advance(250 * NSEC_PER_MSEC + 777);
  relayOneBuffer();
  const std::uint64_t relayedAt = time.now();
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  consumer->forgetReceived();

  camera.advance(3 * NSEC_PER_SEC);
  // While the tick is still before the relay, the unsigned difference wraps to a huge value and
  // looks stale, so the loop's second condition is what keeps it going up to the relay.
  std::uint64_t firstStaleTick = startedAt;
  while (firstStaleTick - relayedAt <= NSEC_PER_SEC || firstStaleTick < relayedAt) firstStaleTick += kTickNs;
  std::vector<std::uint64_t> times = frameTimes(*consumer);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), firstStaleTick);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], kTickNs);
}

// ---- Failures skip one tick ---------------------------------------------------------------

struct TickFailure {
  const char* name;
  const char* failingCall;
};

void PrintTo(const TickFailure& failure, std::ostream* out) { *out << failure.name; }

class PlaceholderFailureTest : public PlaceholderFeedTest, public testing::WithParamInterface<TickFailure> {};

TEST_P(PlaceholderFailureTest, ThatTickSendsNothingAndTheNextTriesAgain) {
  // Another size in the renderer's cache, so that the first tick has to make its picture.
  ASSERT_TRUE(PlaceholderFrame::pixelBuffer(64, 36));
  const std::uint64_t startedAt = time.now();
  // Armed only after the picture above is made, which may use these functions itself and would
  // then take the fault.
  platform_testing::failNextCall(GetParam().failingCall);
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  EXPECT_TRUE(frameTimes(*consumer).empty());
  // The timer outlives the failed tick; without it nothing would try again.
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_TRUE(state.placeholderTimer);
  EXPECT_EQ(state.lastFedAtNs, 0u);

  camera.advance(2 * kTickNs);
  EXPECT_EQ(frameTimes(*consumer), (std::vector<std::uint64_t>{startedAt + kTickNs, startedAt + 2 * kTickNs}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PlaceholderFailureTest,
    testing::Values(TickFailure{"RendererHasNoPicture", "CVPixelBufferCreate"},
                    TickFailure{"PictureHasNoBaseAddress", "CVPixelBufferGetBaseAddress"},
                    TickFailure{"PictureHasNoBitmapContext", "CGBitmapContextCreate"},
                    TickFailure{"NoFormatDescription",
                                "CMVideoFormatDescriptionCreateForImageBuffer"},
                    TickFailure{"NoSampleBuffer", "CMSampleBufferCreateReadyWithImageBuffer"}),
    caseName);

// ---- Soak ---------------------------------------------------------------------------------

// Ten minutes of placeholder output with the host starting and stopping its input a
// thousand times: every frame arrives, and nothing accumulates in the camera.
TEST_F(PlaceholderFeedTest, TenMinutesOfFramesAndAThousandInputCyclesLeaveNothingBehind) {
  constexpr std::uint64_t kSoakNs = 600 * NSEC_PER_SEC;
  constexpr int kInputCycles = 1000;
  constexpr std::uint64_t kCycleNs = kSoakNs / kInputCycles;
  const std::uint64_t startedAt = time.now();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  const std::size_t pendingWhileServing = time.pendingCount();

  std::size_t frames = 0;
  // Weak references, so the list itself keeps no frame alive and can show at the end whether
  // something else does.
  std::vector<WeakRef<CMSampleBuffer>> sent;
  for (int cycle = 0; cycle < kInputCycles; ++cycle) {
    ASSERT_TRUE(host->startStream(kSinkStreamID));
    camera.advance(kCycleNs / 2);
    ASSERT_TRUE(host->stopStream(kSinkStreamID));
    // Each cycle is 600 ms: 300 ms with the input started, then 300 ms stopped, which leaves the
    // relay's pending look time to end before the pending count is compared. Ending 1 ns short of
    // the boundary makes the last cycle finish just inside the ten minutes.
    advanceTo(startedAt + (cycle + 1) * kCycleNs - 1);
    for (const ReceivedBuffer& frame : placeholderFrames(*consumer)) sent.emplace_back(frame.sampleBuffer.get());
    frames += placeholderFrames(*consumer).size();
    consumer->forgetReceived();
    ASSERT_EQ(time.pendingCount(), pendingWhileServing) << "cycle " << cycle;
  }

  // 599,999,999,999 / 33,333,333 gives 18,000 whole periods, plus the tick at the start.
  EXPECT_EQ(frames, (kSoakNs - 1) / kTickNs + 1);  // 18,001 ticks in [start, start + 10 min)
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const WeakRef<CMSampleBuffer>& frame) { return frame.get(); }))
      << "every frame was let go once the consumer had it";
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_FALSE(state.sinkRunning);
  EXPECT_FALSE(state.consuming);
  // The host never pushed a buffer, and placeholder frames don't count as a relay, so this stays
  // at zero and no tick is held back.
  EXPECT_EQ(state.lastFedAtNs, 0u);
  EXPECT_EQ(state.sourceClients, 1);
}

}  // namespace
