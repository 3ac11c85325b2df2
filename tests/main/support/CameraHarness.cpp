#include "main/support/CameraHarness.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "VelmCameraIdentifiers.h"
#include "support/MediaSamples.h"
#include "support/SettleMessages.h"

namespace camera_testing {
namespace {

// Where the running harness serves the camera when its clients go over the socket.
std::filesystem::path& servedSocket() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

bool CameraHarness::clientsUseTheSocket() {
  const char* transport = std::getenv("VELM_TEST_TRANSPORT");
  return transport && std::string_view(transport) == "socket";
}

CameraClient::CameraClient(std::optional<std::string> signingID)
    : queue_(dispatch_queue_create("camera-test-client", DISPATCH_QUEUE_SERIAL)) {
  Ref<NSError> error;
  connection_ = servedSocket().empty()
                    ? CMIOClientConnection::connect(CMIOClientIdentity{getpid(), std::move(signingID)}, &error)
                    : CMIOClientConnection::connectToService(servedSocket(), &error);
  EXPECT_TRUE(connection_) << (error ? error->localizedDescription() : "");
}

CameraClient::~CameraClient() {
  if (connection_) connection_->disconnect();
}

bool CameraClient::startStream(const std::string& streamID, Ref<NSError>* error, std::size_t sinkQueueCapacity) {
  CMIOStreamClientCallbacks callbacks{
      queue_,
      [recording = recording_](Ref<CMSampleBuffer> sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                               std::uint64_t hostTimeNs) {
        std::uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        std::lock_guard guard(recording->lock);
        recording->received.push_back({std::move(sampleBuffer), discontinuity, hostTimeNs, now});
      },
      [recording = recording_](std::uint64_t sequenceNumber, std::uint64_t hostTimeNs) {
        std::lock_guard guard(recording->lock);
        recording->scheduledOutputs.push_back({sequenceNumber, hostTimeNs});
      }};
  return connection_->startStream(streamID, std::move(callbacks), error, sinkQueueCapacity);
}

bool CameraClient::stopStream(const std::string& streamID, Ref<NSError>* error) {
  return connection_->stopStream(streamID, error);
}

bool CameraClient::push(CMSampleBuffer* sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        Ref<NSError>* error) {
  return connection_->enqueueSampleBuffer(kSinkStreamID, sampleBuffer, discontinuity, error);
}

std::vector<ReceivedBuffer> CameraClient::received() const {
  std::lock_guard guard(recording_->lock);
  return recording_->received;
}

std::vector<ScheduledOutput> CameraClient::scheduledOutputs() const {
  std::lock_guard guard(recording_->lock);
  return recording_->scheduledOutputs;
}

std::size_t CameraClient::receivedCount() const {
  std::lock_guard guard(recording_->lock);
  return recording_->received.size();
}

std::size_t CameraClient::scheduledOutputCount() const {
  std::lock_guard guard(recording_->lock);
  return recording_->scheduledOutputs.size();
}

void CameraClient::forgetReceived() {
  std::lock_guard guard(recording_->lock);
  recording_->received.clear();
}

CameraHarness::CameraHarness(dispatch_testing::VirtualTime* time)
    : time_(time), providerSource_(make<VelmCameraProviderSource>(dispatch_queue_t{})) {
  CMIOExtensionProvider::startServiceWithProvider(providerSource_->provider.get());
  if (!clientsUseTheSocket()) return;
  socketDirectory_ = std::make_unique<test_support::PrivateRuntimeDir>();
  servedSocket() = socketDirectory_->path() / "camera";
  EXPECT_TRUE(cmio_testing::serveOnSocket(servedSocket()));
}

CameraHarness::~CameraHarness() {
  cmio_testing::resetService();
  servedSocket().clear();
  settle();
}

std::unique_ptr<CameraClient> CameraHarness::connectHost() {
  return std::make_unique<CameraClient>(std::string(VelmCameraIdentifiers::hostSigningIdentifier));
}

std::unique_ptr<CameraClient> CameraHarness::connectConsumer() {
  return std::make_unique<CameraClient>("com.example.video-call");
}

VelmCameraDeviceSource::RelayState CameraHarness::relayState() {
  VelmCameraDeviceSource& device = deviceSource();
  if (!time_) {
    VelmCameraDeviceSource::RelayState state;
    dispatch_sync(device.queue, [&] { state = device.relayStateLocked(); });
    return state;
  }
  settle();
  std::optional<VelmCameraDeviceSource::RelayState> state;
  dispatch_async(device.queue, [&] { state = device.relayStateLocked(); });
  settle();
  EXPECT_TRUE(state.has_value());
  return state.value_or(VelmCameraDeviceSource::RelayState{});
}

void CameraHarness::settle() {
  if (time_) test_support::settleVirtualTimeAndMessages(*time_);
}

Ref<CVPixelBuffer> makeHostPixelBuffer() { return makePixelBuffer(16, 16); }

Ref<CMSampleBuffer> makeHostSampleBuffer(CVPixelBuffer* pixelBuffer, std::int64_t index) {
  return makeSampleBuffer(pixelBuffer, {CMTimeMake(1, 30), CMTimeMake(index, 30), kCMTimeInvalid});
}

}  // namespace camera_testing
