#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "VelmCameraProviderSource.h"
#include "dispatch/VirtualTime.h"
#include "support/PrivateRuntimeDir.h"

namespace camera_testing {

// The camera's fixed identifiers, as clients address them.
inline const std::string kDeviceID = "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34";
inline const std::string kProgramStreamID = "1D4E5F60-8A72-4B93-A1C5-2E3F4A5B6C7D";
inline const std::string kSinkStreamID = "2E5F6A71-9B83-4CA4-B2D6-3F4A5B6C7D8E";

struct ReceivedBuffer {
  // In process the buffer as it was sent. Across the socket, one of the recording's own
  // over the same pixel memory with the same format, timing and attachments: a consumer in
  // another process that holds what it received gets no more, so the delivered one goes
  // back at once.
  Ref<CMSampleBuffer> sampleBuffer;
  CMIOExtensionStreamDiscontinuityFlags discontinuity;
  std::uint64_t hostTimeNs;
  std::uint64_t receivedAtNs;  // the uptime when the client's queue delivered it
};

struct ScheduledOutput {
  std::uint64_t sequenceNumber;
  std::uint64_t hostTimeNs;
};

// One client of the camera: a consumer of the program stream, the host feeding the sink
// stream, or both. Records what the service delivers on its own queue.
class CameraClient {
 public:
  explicit CameraClient(std::optional<std::string> signingID);
  ~CameraClient();
  CameraClient(const CameraClient&) = delete;
  CameraClient& operator=(const CameraClient&) = delete;

  CMIOClientConnection& connection() { return *connection_; }

  bool startStream(const std::string& streamID, Ref<NSError>* error = nullptr,
                   std::size_t sinkQueueCapacity = CMIOClientConnection::kDefaultSinkQueueCapacity);
  bool stopStream(const std::string& streamID, Ref<NSError>* error = nullptr);
  bool push(CMSampleBuffer* sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity = 0,
            Ref<NSError>* error = nullptr);

  std::vector<ReceivedBuffer> received() const;
  std::vector<ScheduledOutput> scheduledOutputs() const;
  std::size_t receivedCount() const;
  std::size_t scheduledOutputCount() const;
  void forgetReceived();

 private:
  // Shared with the callbacks, which may still run after the client is gone.
  struct Recording {
    Ref<CVPixelBufferMappingCache> mappings;  // across the socket: of what arrived
    std::mutex lock;
    std::vector<ReceivedBuffer> received;
    std::vector<ScheduledOutput> scheduledOutputs;
  };

  Ref<CMIOClientConnection> connection_;
  dispatch_queue_t queue_;
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
};

// The camera running in this process as the extension runs it, started with the service.
// With a VirtualTime, everything runs on the test thread in virtual time; without, on
// real threads. Resets the service when it goes. With VELM_TEST_TRANSPORT=socket in the
// environment, its clients reach it over the service's socket instead, as clients in
// other processes do (the test program then runs a second time that way).
class CameraHarness {
 public:
  explicit CameraHarness(dispatch_testing::VirtualTime* time = nullptr);
  ~CameraHarness();
  CameraHarness(const CameraHarness&) = delete;
  CameraHarness& operator=(const CameraHarness&) = delete;

  VelmCameraProviderSource& providerSource() { return *providerSource_; }
  // Lets go of the extension's objects, as if they were destroyed; the service keeps the
  // platform's provider, device and streams, so clients can still reach the streams.
  void releaseProviderSource() { providerSource_ = nullptr; }
  VelmCameraDeviceSource& deviceSource() { return *providerSource_->deviceSource; }

  // Clients that the extension sees as the host application and as any other process.
  static std::unique_ptr<CameraClient> connectHost();
  static std::unique_ptr<CameraClient> connectConsumer();

  // Reads the relay state on the device source's queue: after everything due has run
  // (virtual time) or after everything posted before (real time).
  VelmCameraDeviceSource::RelayState relayState();
  // Virtual time: runs what is due now, and what messages over the socket bring.
  void settle();
  // Virtual time: runs what is due within the next `deltaNs` and what messages over the
  // socket bring, each message taken in at the instant it was sent, and leaves the clock
  // at now + deltaNs.
  void advance(std::uint64_t deltaNs);

  static bool clientsUseTheSocket();

 private:
  dispatch_testing::VirtualTime* time_;
  Ref<VelmCameraProviderSource> providerSource_;
  std::unique_ptr<test_support::PrivateRuntimeDir> socketDirectory_;
};

// A test with the camera running in virtual time, from an uptime of `startNs`.
class VirtualCameraTest : public testing::Test {
 protected:
  explicit VirtualCameraTest(std::uint64_t startNs = dispatch_testing::VirtualTime::kDefaultStartNs)
      : time(startNs) {}

  dispatch_testing::VirtualTime time;
  CameraHarness camera{&time};
};

// A small picture, and a sample buffer of it as a host would push; `index` becomes the
// buffer's presentation time in 1/30 s and its attachment "index".
Ref<CVPixelBuffer> makeHostPixelBuffer();
Ref<CMSampleBuffer> makeHostSampleBuffer(CVPixelBuffer* pixelBuffer, std::int64_t index);

// Whether a client received `sent` itself: in process the very object; across the socket,
// a buffer over the same pixel memory with the same format, timing and attachments.
bool isSameSampleBuffer(CMSampleBuffer* received, CMSampleBuffer* sent);
// Whether a client received `sent`'s pixels: in process the very pixel buffer; across the
// socket, one of the same layout over the same memory.
bool isSamePixelBuffer(CVPixelBuffer* received, CVPixelBuffer* sent);

MATCHER(IsSameSampleBuffer, "is the buffer that was sent") {
  return isSameSampleBuffer(std::get<0>(arg).get(), std::get<1>(arg).get());
}
// Matches what a client received when it is `sent`, buffer by buffer and in order.
inline auto areTheSampleBuffers(std::vector<Ref<CMSampleBuffer>> sent) {
  return testing::Pointwise(IsSameSampleBuffer(), std::move(sent));
}

}  // namespace camera_testing
