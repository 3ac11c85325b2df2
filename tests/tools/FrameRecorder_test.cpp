/*
 * Feeds a recorder hand-made frames on a virtual clock and checks the counts, times, JSON text and
 * pictures it derives from them. Frames go in through the fixture's helper, which moves the clock
 * to the arrival time and back-dates the two earlier timestamps, so the expected figures are exact
 * and no test sleeps. Arrival times within a test have to rise, since the clock only moves
 * forward.
 */
#include "FrameRecorder.h"

#include <cairo.h>

#include <array>

#include <gtest/gtest.h>

#include "dispatch/VirtualTime.h"
#include "support/MediaSamples.h"

namespace {

constexpr std::uint64_t kMs = NSEC_PER_MSEC;

// The index attachment is what makes a frame count as relayed. Without an index neither attachment
// is set and the recorder takes the frame for a placeholder, so `enqueuedAtNs` is then ignored.
Ref<CMSampleBuffer> makeFrame(std::optional<std::int64_t> relayedIndex,
                              std::uint64_t enqueuedAtNs = 0) {
  Ref<CMSampleBuffer> frame = makeSampleBuffer(makePixelBuffer(32, 18).get());
  if (relayedIndex) {
    CMSetAttachment(frame.get(), kFrameIndexKey, NSNumber::numberWithLongLong(*relayedIndex).get());
    CMSetAttachment(frame.get(), kEnqueuedAtKey,
                    NSNumber::numberWithUnsignedLongLong(enqueuedAtNs).get());
  }
  return frame;
}

class FrameRecorderTest : public ::testing::Test {
 protected:
  // Delivers one frame at `atMs` into the session, queued by the host `latencyMs` earlier
  // and sent by the camera `deliveryMs` earlier; what the recorder says of the silence
  // before it.
  std::optional<std::uint64_t> deliver(std::uint64_t atMs, std::optional<std::int64_t> relayedIndex,
                                       std::uint64_t latencyMs = 0, std::uint64_t deliveryMs = 0) {
    // Times are given from `start`, while the clock takes a step: after a delivery at 40, one at
    // 80 advances it by 40 ms. The subtraction is unsigned, so an earlier `atMs` than the last
    // would wrap to a huge step.
    time.advance(start + atMs * kMs - time.now());
    std::uint64_t now = time.now();
    return recorder.record(makeFrame(relayedIndex, now - latencyMs * kMs), now - deliveryMs * kMs);
  }

  dispatch_testing::VirtualTime time;
  // Declaration order matters here: `start` reads `time`, and `recorder` is built from `start`.
  std::uint64_t start = time.now();
  // A session of 1000 ms cut into 4 timeline slots, so each slot covers 250 ms.
  FrameRecorder recorder{start, 1000 * kMs, 4};
};

TEST_F(FrameRecorderTest, CountsBothKindsAndWhenThePlaceholderCameBack) {
  deliver(40, std::nullopt);
  deliver(80, std::nullopt);
  deliver(100, 0, 2);
  deliver(200, 1, 4);
  deliver(300, 2, 6);
  deliver(1320, std::nullopt);
  deliver(1360, std::nullopt);

  FrameRecorder::Summary summary = recorder.summarize();
  EXPECT_EQ(summary.framesReceived, 7u);
  EXPECT_EQ(summary.framesRelayed, 3u);
  EXPECT_EQ(summary.framesPlaceholder, 4u);
  EXPECT_EQ(summary.placeholderBeforeRelay, 2u);
  EXPECT_EQ(summary.placeholderAfterRelay, 2u);
  EXPECT_DOUBLE_EQ(*summary.firstFrameMs, 40.0);
  // The last relayed frame came at 300 and the next placeholder at 1320, which makes 1020 ms. The
  // second placeholder, at 1360, does not move the figure.
  EXPECT_DOUBLE_EQ(*summary.placeholderResumedAfterMs, 1020.0)
      << "from the last relayed frame's host time";
  // The three relayed frames waited 2, 4 and 6 ms: the middle one is 4000 microseconds and the
  // highest 6000. Placeholders carry no enqueue time and add nothing here.
  EXPECT_DOUBLE_EQ(*summary.latencyUsP50, 4000.0);
  EXPECT_DOUBLE_EQ(*summary.latencyUsP99, 6000.0);
  EXPECT_EQ(recorder.framesPlaceholder(), 4u);
}

TEST_F(FrameRecorderTest, PlaceholderBetweenRelaysIsNotTheReturn) {
  deliver(100, 0);
  deliver(1200, std::nullopt);
  deliver(1300, 1);
  FrameRecorder::Summary summary = recorder.summarize();
  EXPECT_FALSE(summary.placeholderResumedAfterMs) << "the feed went on after that placeholder";
  // Only placeholders after the last relayed frame count, and the one at 1200 is followed by a
  // relayed frame at 1300.
  EXPECT_EQ(summary.placeholderAfterRelay, 0u);
}

// Frames last 1/30 s: an arrival more than two of those after the last is a gap, and host
// frame numbers skipped between two arrivals are missing.
TEST_F(FrameRecorderTest, CountsGapsMissingFramesTheRateAndDelivery) {
  EXPECT_EQ(deliver(100, 0, 0, 1), std::nullopt);
  EXPECT_EQ(deliver(133, 1, 0, 2), std::nullopt);
  // Two frame times are 66.7 ms, and 199 - 133 is 66 ms, just under the limit. The next arrival
  // comes 101 ms later and is the first gap.
  EXPECT_EQ(deliver(199, 2, 0, 3), std::nullopt) << "less than two frame times is no gap";
  EXPECT_EQ(deliver(300, 5, 0, 4), 101 * kMs);
  EXPECT_EQ(deliver(500, std::nullopt, 0, 5), 200 * kMs);
  FrameRecorder::Summary summary = recorder.summarize();
  EXPECT_EQ(summary.gaps, 2u);
  // The index goes from 2 to 5, so frames 3 and 4 are missing. The placeholder that follows has no
  // index and adds none.
  EXPECT_EQ(summary.relayedFramesMissing, 2u);
  // Five arrivals span four intervals, from 100 to 500 ms: 4 / 0.4 s is 10 frames a second.
  EXPECT_DOUBLE_EQ(*summary.framesPerSecond, 4 / 0.4);
  EXPECT_DOUBLE_EQ(*summary.deliveryUsP50, 3000.0);
  EXPECT_DOUBLE_EQ(*summary.deliveryUsP99, 5000.0);
  const std::string json = FrameRecorder::jsonMembers(summary, "  ");
  EXPECT_NE(json.find("  \"gaps\": 2,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("  \"relayed_frames_missing\": 2,\n"), std::string::npos) << json;
  // The return is measured between the times the camera sent the frames, not their arrivals: the
  // relayed frame left at 300 - 4 = 296 and the placeholder at 500 - 5 = 495, which gives 199.
  EXPECT_NE(json.find("  \"placeholder_resumed_after_ms\": 199.000,\n"), std::string::npos) << json;
}

TEST(FrameRecorderJsonTest, EveryFigureIsAMember) {
  FrameRecorder::Summary summary;
  summary.framesReceived = 9;
  summary.framesRelayed = 5;
  summary.framesPlaceholder = 4;
  summary.placeholderBeforeRelay = 3;
  summary.placeholderAfterRelay = 1;
  summary.framesPerSecond = 30;
  summary.gaps = 1;
  summary.relayedFramesMissing = 2;
  summary.firstFrameMs = 12.5;
  summary.latencyUsP50 = 100;
  summary.latencyUsP99 = 200;
  summary.deliveryUsP50 = 50;
  summary.deliveryUsP99 = 75;
  // `placeholderResumedAfterMs` is the one figure left unset, and it shows as null instead of
  // being left out. The text ends in a comma, so another member has to follow it in the object.
  EXPECT_EQ(FrameRecorder::jsonMembers(summary, " "),
            " \"frames_received\": 9,\n \"frames_relayed\": 5,\n \"frames_placeholder\": 4,\n"
            " \"frames_placeholder_before_relay\": 3,\n \"frames_placeholder_after_relay\": 1,\n"
            " \"frames_per_second_first_to_last\": 30.000,\n \"gaps\": 1,\n \"relayed_frames_missing\": 2,\n"
            " \"first_frame_ms\": 12.500,\n \"placeholder_resumed_after_ms\": null,\n"
            " \"latency_us_p50\": 100.000,\n \"latency_us_p99\": 200.000,\n"
            " \"delivery_us_p50\": 50.000,\n \"delivery_us_p99\": 75.000,\n");
}

// Under each thumbnail, a bar says what the first frame in that part of the session was:
// blue for the placeholder, green for a relayed frame.
TEST_F(FrameRecorderTest, TheTimelineShowsTheFirstFrameOfEachSlot) {
  deliver(10, std::nullopt);
  deliver(20, 0);
  // With 250 ms slots, the frames at 10 and 20 share slot 0, where the earlier one decides the
  // colour. The frame at 260 falls in slot 1, and slots 2 and 3 stay empty.
  deliver(260, 1);
  const std::string path = testing::TempDir() + "/timeline-slots.png";
  std::string reason;
  ASSERT_TRUE(recorder.writeTimeline(path, reason)) << reason;
  cairo_surface_t* timeline = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(timeline), CAIRO_STATUS_SUCCESS);
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(timeline);
  auto barPixel = [&](int slot) {
    const unsigned char* row =
        cairo_image_surface_get_data(timeline) + 140 * cairo_image_surface_get_stride(timeline);
    // Slots are 240 pixels apart, so this reads x = 230 for slot 0 and x = 470 for slot 1. The
    // result is turned round to red, green, blue to match the expected triples.
    const unsigned char* pixel = row + (slot * 240 + 230) * 4;  // B, G, R, A
    return std::array<int, 3>{pixel[2], pixel[1], pixel[0]};
  };
  EXPECT_EQ(barPixel(0), (std::array<int, 3>{51, 76, 153})) << "placeholder first";
  EXPECT_EQ(barPixel(1), (std::array<int, 3>{30, 140, 64})) << "relayed";
  EXPECT_NE(barPixel(2), barPixel(0)) << "no frames in that slot";
  cairo_surface_destroy(timeline);
}

TEST_F(FrameRecorderTest, NothingReceivedLeavesTheTimesOpen) {
  FrameRecorder::Summary summary = recorder.summarize();
  EXPECT_EQ(summary.framesReceived, 0u);
  EXPECT_FALSE(summary.firstFrameMs);
  EXPECT_FALSE(summary.latencyUsP50);
  EXPECT_FALSE(summary.framesPerSecond);
  EXPECT_NE(FrameRecorder::jsonMembers(summary, "").find("\"first_frame_ms\": null,"),
            std::string::npos);
  std::string reason;
  EXPECT_FALSE(recorder.writeRelayed(testing::TempDir() + "/never.png", reason));
  EXPECT_EQ(reason, "no relayed frame arrived");
}

TEST_F(FrameRecorderTest, WritesThePicturesItSaw) {
  deliver(10, std::nullopt);
  deliver(600, 0);
  std::string folder = testing::TempDir();
  std::string reason;
  EXPECT_TRUE(recorder.writePlaceholder(folder + "/placeholder.png", reason)) << reason;
  EXPECT_TRUE(recorder.writeRelayed(folder + "/relayed.png", reason)) << reason;
  EXPECT_TRUE(recorder.writeTimeline(folder + "/timeline.png", reason)) << reason;
}

TEST_F(FrameRecorderTest, AnUnwritableFileSaysWhy) {
  deliver(10, std::nullopt);
  std::string reason;
  // The folder does not exist, so the write fails although there is a frame to draw, and the
  // reason is the system's own error text.
  EXPECT_FALSE(recorder.writeTimeline("/nonexistent-folder/timeline.png", reason));
  EXPECT_EQ(reason, "No such file or directory");
}

}  // namespace
