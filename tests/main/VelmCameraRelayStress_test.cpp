/*
 * Pushes ten thousand buffers through the camera on real threads and checks order, completeness
 * and release. A producer thread numbers each buffer through its presentation time and retries
 * while the host's queue is full; the main thread then waits until both consumers and the host's
 * scheduled outputs have reached the full count, and compares the lists. A counted object attached
 * to each buffer shows, after the camera and clients are destroyed, whether any buffer is still
 * held.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "main/support/CameraHarness.h"
#include "support/LifetimeCounter.h"

namespace {

using camera_testing::CameraClient;
using camera_testing::CameraHarness;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;
using camera_testing::ReceivedBuffer;
using camera_testing::ScheduledOutput;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBuffers = 10'000;
constexpr auto kPatience = std::chrono::seconds(30);
constexpr const char* kTagKey = "test.lifetime";

// The host's buffers that a consumer received, by their index, in arrival order.
std::vector<std::int64_t> indicesFromHost(const CameraClient& consumer, const CVPixelBuffer* hostPixels) {
  std::vector<std::int64_t> indices;
  for (const ReceivedBuffer& received : consumer.received()) {
    // Placeholder frames may arrive among the relayed ones; they carry another picture and are
    // skipped.
    if (received.sampleBuffer->imageBuffer() != hostPixels) continue;
    indices.push_back(CMSampleBufferGetPresentationTimeStamp(received.sampleBuffer.get()).value);
  }
  return indices;
}

// Real threads throughout: the host pushes as fast as its queue takes buffers, and two
// consumers must each see every one, once, in order.
TEST(RelayStressTest, TenThousandBuffersReachTwoConsumersInOrderWithoutLossOrLeak) {
  const int aliveBefore = CountedObject::alive().load();
  {
    CameraHarness camera;
    auto host = CameraHarness::connectHost();
    auto first = CameraHarness::connectConsumer();
    auto second = CameraHarness::connectConsumer();
    // Both consumers start before the host, since a buffer sent before a consumer streams is not
    // delivered to it later.
    ASSERT_TRUE(first->startStream(kProgramStreamID));
    ASSERT_TRUE(second->startStream(kProgramStreamID));
    ASSERT_TRUE(host->startStream(kSinkStreamID));
    Ref<CVPixelBuffer> hostPixels = camera_testing::makeHostPixelBuffer();

    const Clock::time_point deadline = Clock::now() + kPatience;
    std::thread producer([&] {
      for (std::int64_t index = 0; index < kBuffers && Clock::now() < deadline;) {
        Ref<CMSampleBuffer> sample = camera_testing::makeHostSampleBuffer(hostPixels.get(), index);
        // The sample keeps the tag once attached, and the local references end with each pass, so
        // a count left over later means that a sample is still held elsewhere.
        auto tag = make<CountedObject>();
        CMSetAttachment(sample.get(), kTagKey, tag.get());
        Ref<NSError> error;
        // A full queue is the one refusal expected. The same sample is offered again until it is
        // taken, so the index moves on without a gap; the deadline keeps a stalled relay from
        // hanging the test.
        while (!host->push(sample.get(), 0, &error) && Clock::now() < deadline) {
          ASSERT_TRUE(error);
          ASSERT_EQ(error->code(), CMIOExtensionErrorQueueFull);
          std::this_thread::yield();
        }
        ++index;
      }
    });
    producer.join();

    auto delivered = [&] {
      return indicesFromHost(*first, hostPixels.get()).size() == kBuffers &&
             indicesFromHost(*second, hostPixels.get()).size() == kBuffers &&
             host->scheduledOutputCount() == kBuffers;
    };
    while (!delivered() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(delivered()) << "not everything arrived within " << kPatience.count() << " s";

    std::vector<std::int64_t> expected(kBuffers);
    for (std::int64_t i = 0; i < kBuffers; ++i) expected[i] = i;
    EXPECT_EQ(indicesFromHost(*first, hostPixels.get()), expected);
    EXPECT_EQ(indicesFromHost(*second, hostPixels.get()), expected);
    std::vector<ScheduledOutput> outputs = host->scheduledOutputs();
    for (std::int64_t i = 0; i < kBuffers; ++i) {
      ASSERT_EQ(outputs[i].sequenceNumber, static_cast<std::uint64_t>(i));
      if (i > 0) {
        // Equal times are allowed, as two buffers can be relayed within one reading of the clock.
        ASSERT_GE(outputs[i].hostTimeNs, outputs[i - 1].hostTimeNs);
      }
    }
    EXPECT_EQ(camera.relayState().lastFedAtNs, outputs.back().hostTimeNs);

    first->forgetReceived();
    second->forgetReceived();
    EXPECT_TRUE(host->stopStream(kSinkStreamID));
  }
  // Every buffer, with what was attached to it, was let go by the camera and the platform.
  const Clock::time_point settled = Clock::now() + std::chrono::seconds(5);
  while (CountedObject::alive().load() != aliveBefore && Clock::now() < settled) std::this_thread::yield();
  EXPECT_EQ(CountedObject::alive().load(), aliveBefore);
}

}  // namespace
