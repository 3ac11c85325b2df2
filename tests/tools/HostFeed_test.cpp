#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameSources.h"
#include "HostFeed.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "testing/SystemCallCounts.h"

namespace {

std::optional<std::string> sinkStream(CMIOClientConnection& connection) {
  for (const CMIODeviceInfo& device : connection.devices()) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction == CMIOExtensionStreamDirectionSink) return stream.streamID;
    }
  }
  return std::nullopt;
}

// The camera in this process, and the host's connection to it.
class HostFeedTest : public testing::Test {
 protected:
  void SetUp() override {
    CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
    connection = CMIOClientConnection::connect(
        {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
    ASSERT_TRUE(connection);
    sinkID = sinkStream(*connection);
    ASSERT_TRUE(sinkID);
  }
  void TearDown() override {
    if (connection) connection->disconnect();
  }

  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  Ref<CMIOClientConnection> connection;
  std::optional<std::string> sinkID;
  std::atomic<bool> neverStop{false};
};

TEST_F(HostFeedTest, FeedsEveryFrameFromAFewPooledBuffers) {
  constexpr std::uint64_t kFrames = 60;

  std::uint64_t filesBefore = platform_testing::systemCallCounts().memfdCreate;
  HostFeed host(connection, *sinkID, 60);
  ASSERT_TRUE(host.start(nullptr));
  std::unique_ptr<FrameSource> pattern = makeTestPatternSource();
  EXPECT_EQ(host.run(*pattern, kFrames, neverStop), "");
  // The camera relays every frame it took, with no consumer watching too.
  EXPECT_TRUE(host.waitForScheduledOutputs(std::chrono::seconds(60)));
  EXPECT_EQ(host.scheduledOutputs(), host.framesSent());
  host.stop();
  EXPECT_EQ(host.framesSent() + host.framesDroppedQueueFull() + host.framesDroppedNoBufferFree(),
            kFrames);
  EXPECT_GT(host.framesSent(), 0u);
  // At most a full sink queue, the frame being relayed and the one being drawn are out of
  // the pool at once; beyond those, every frame reuses memory.
  EXPECT_LE(platform_testing::systemCallCounts().memfdCreate - filesBefore,
            CMIOClientConnection::kDefaultSinkQueueCapacity + 2);
}

// Frame k is due k intervals after the first: however fast the machine, 31 frames at 60 a
// second take 30 intervals at the least.
TEST_F(HostFeedTest, SendsNoFasterThanItsFrameRate) {
  HostFeed host(connection, *sinkID, 60);
  ASSERT_TRUE(host.start(nullptr));
  std::unique_ptr<FrameSource> pattern = makeTestPatternSource();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host.run(*pattern, 31, neverStop), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(host.framesSent() + host.framesDroppedQueueFull() + host.framesDroppedNoBufferFree(),
            31u);
}

// A source that takes 100 ms over its third frame, at 60 frames a second.
class SlowThirdFrame final : public FrameSource {
 public:
  Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) override {
    if (frameIndex == 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pattern_->next(frameIndex, pixels);
  }

 private:
  std::unique_ptr<FrameSource> pattern_ = makeTestPatternSource();
};

// The third frame is due 2/60 s after the first and ready 100 ms after the second went: at
// least four whole slots have passed, and they are skipped rather than caught up.
TEST_F(HostFeedTest, ALateFrameSkipsTheSlotsThatPassed) {
  HostFeed host(connection, *sinkID, 60);
  ASSERT_TRUE(host.start(nullptr));
  SlowThirdFrame source;
  EXPECT_EQ(host.run(source, 4, neverStop), "");
  EXPECT_GE(host.slotsMissed(), 4u);
  EXPECT_EQ(host.framesSent() + host.framesDroppedQueueFull() + host.framesDroppedNoBufferFree(),
            4u);
}

// A source that keeps every buffer it fills, as a consumer that never lets go would.
class KeepsEveryBuffer final : public FrameSource {
 public:
  Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) override {
    kept.push_back(Ref<CVPixelBuffer>::retain(pixels));
    return pattern_->next(frameIndex, pixels);
  }
  std::vector<Ref<CVPixelBuffer>> kept;

 private:
  std::unique_ptr<FrameSource> pattern_ = makeTestPatternSource();
};

TEST_F(HostFeedTest, WithEveryBufferHeldFramesAreDroppedAndNoMemoryIsMade) {
  constexpr std::uint64_t kFrames = HostFeed::kMostFrameBuffers + 5;
  std::uint64_t filesBefore = platform_testing::systemCallCounts().memfdCreate;
  HostFeed host(connection, *sinkID, 1000);
  ASSERT_TRUE(host.start(nullptr));
  KeepsEveryBuffer source;
  EXPECT_EQ(host.run(source, kFrames, neverStop), "");
  EXPECT_EQ(source.kept.size(), HostFeed::kMostFrameBuffers);
  EXPECT_EQ(host.framesDroppedNoBufferFree(), 5u);
  EXPECT_EQ(host.framesSent() + host.framesDroppedQueueFull() + host.framesDroppedNoBufferFree(),
            kFrames);
  EXPECT_EQ(platform_testing::systemCallCounts().memfdCreate - filesBefore,
            HostFeed::kMostFrameBuffers);
}

TEST_F(HostFeedTest, AStopRequestEndsTheRunAtOnce) {
  HostFeed host(connection, *sinkID, 1);
  ASSERT_TRUE(host.start(nullptr));
  std::unique_ptr<FrameSource> pattern = makeTestPatternSource();
  std::atomic<bool> stop{true};
  EXPECT_EQ(host.run(*pattern, 1000, stop), "");
  EXPECT_EQ(host.framesSent(), 0u);
}

// Raw frames from a pipe: whole frames come out; input that ends within a frame is a
// problem that says how far it got, and that frame never comes out.
TEST(RawFrameSourceTest, GivesWholeFramesOnlyAndSaysWhereTheInputEnded) {
  constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([input = ends[1]] {
    std::vector<char> bytes(kFrameBytes + 100, 7);
    for (std::size_t written = 0; written < bytes.size();) {
      ssize_t count = write(input, bytes.data() + written, bytes.size() - written);
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    close(input);
  });
  auto poolAttributes = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPixelFormatTypeKey),
       NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
      {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(1920)},
      {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithLongLong(1080)}});
  CVPixelBufferPoolRef created = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, poolAttributes.get(), &created),
            kCVReturnSuccess);
  Ref<CVPixelBufferPool> pool = Ref<CVPixelBufferPool>::adopt(created);
  std::unique_ptr<FrameSource> source = makeRawFrameSource(ends[0], 1920, 1080);

  auto pooled = [&] {
    CVPixelBufferRef buffer = nullptr;
    CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool.get(), &buffer);
    return Ref<CVPixelBuffer>::adopt(buffer);
  };
  Ref<CVPixelBuffer> firstPixels = pooled();
  FrameSource::Frame first = source->next(0, firstPixels.get());
  ASSERT_TRUE(first.filled) << first.problem;
  CVPixelBufferLockBaseAddress(firstPixels.get(), kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(static_cast<const char*>(CVPixelBufferGetBaseAddress(firstPixels.get()))[0], 7);
  CVPixelBufferUnlockBaseAddress(firstPixels.get(), kCVPixelBufferLock_ReadOnly);
  FrameSource::Frame second = source->next(1, pooled().get());
  EXPECT_FALSE(second.filled);
  EXPECT_EQ(
      second.problem,
      "standard input ended 100 bytes into frame 2, of 8294400 bytes for 1920x1080 BGRA; that "
      "partial frame was not sent (--size WxH when the input is another size)");
  writer.join();
  close(ends[0]);
}

}  // namespace
