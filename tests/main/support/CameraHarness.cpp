/*
 * Runs the camera's service inside the test process and hands tests clients that record what
 * reaches them. The harness starts the service and, when the socket transport is chosen, stores
 * the socket's path in servedSocket(); a client reads that path once, in its constructor, so the
 * harness has to be built first for its clients to go over the socket. Stream callbacks append to
 * a Recording under its lock, and the accessors copy out under the same lock. The comparison
 * helpers at the end mean object identity in process and matching contents across the socket.
 */
#include "main/support/CameraHarness.h"

#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VelmCameraIdentifiers.h"
#include "support/MediaSamples.h"
#include "support/SettleMessages.h"

namespace camera_testing {
namespace {

// Where the running harness serves the camera when its clients go over the socket.
std::filesystem::path& servedSocket() {
  // Empty means in process. That is also what a client finds when no harness was built.
  static std::filesystem::path path;
  return path;
}

// A buffer over the same memory as `delivered`, with its format, timing and attachments,
// that does not keep `delivered` from going back to the service.
Ref<CMSampleBuffer> overTheSameMemory(CMSampleBuffer* delivered,
                                      CVPixelBufferMappingCache* mappings) {
  // The new buffer gets its own duplicate of the memory file's descriptor, so it does not depend
  // on the one that belongs to `delivered`.
  CVPixelBuffer* pixels = delivered->imageBuffer();
  CVPixelBufferRef kept = nullptr;
  if (CVPixelBufferCreateWithMemoryFile(
          kCFAllocatorDefault, mappings, pixels->width(), pixels->height(), pixels->pixelFormat(),
          pixels->bytesPerRow(), fcntl(pixels->memoryFileDescriptor(), F_DUPFD_CLOEXEC, 0),
          &kept) != kCVReturnSuccess) {
    return nullptr;
  }
  // The Create call returns a reference the caller owns; adopting it takes that one over without
  // adding another, which would leak the buffer.
  Ref<CVPixelBuffer> keptPixels = Ref<CVPixelBuffer>::adopt(kept);
  CMSampleBufferRef sample = nullptr;
  if (CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, keptPixels.get(),
                                               delivered->formatDescription(), &delivered->timing(),
                                               &sample) != noErr) {
    return nullptr;
  }
  Ref<CMSampleBuffer> copy = Ref<CMSampleBuffer>::adopt(sample);
  for (const auto& [key, value] : delivered->attachments()) copy->setAttachment(key, value);
  return copy;
}

// Compares field by field, which is stricter than CMTimeCompare: 1/30 and 2/60 are the same
// instant but differ here. Two copies of kCMTimeInvalid count as equal.
bool sameTime(const CMTime& a, const CMTime& b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags &&
         a.epoch == b.epoch;
}

// Numbers, strings and dictionaries of them: what crosses the socket.
bool sameValue(NSObject* a, NSObject* b) {
  // The type of `a` picks the branch, and `b` must then cast to the same type. A null `a` matches
  // no branch, so even two nulls are reported as different.
  if (auto* number = dynamic_cast<NSNumber*>(a)) {
    auto* other = dynamic_cast<NSNumber*>(b);
    return other && number->value() == other->value();
  }
  if (auto* string = dynamic_cast<NSString*>(a)) {
    auto* other = dynamic_cast<NSString*>(b);
    return other && string->string() == other->string();
  }
  if (auto* dictionary = dynamic_cast<NSDictionary*>(a)) {
    auto* other = dynamic_cast<NSDictionary*>(b);
    // Given both end iterators, std::equal also returns false when the dictionaries differ in
    // size. Entries are paired in iteration order, and nested dictionaries recurse through
    // sameValue.
    return other && std::equal(dictionary->entries().begin(), dictionary->entries().end(),
                               other->entries().begin(), other->entries().end(),
                               [](const auto& x, const auto& y) {
                                 return x.first == y.first &&
                                        sameValue(x.second.get(), y.second.get());
                               });
  }
  return false;
}

}  // namespace

// Only the exact value "socket" selects the socket; an unset variable or any other value means in
// process.
bool CameraHarness::clientsUseTheSocket() {
  const char* transport = std::getenv("VELM_TEST_TRANSPORT");
  return transport && std::string_view(transport) == "socket";
}

CameraClient::CameraClient(std::optional<std::string> signingID)
    : queue_(dispatch_queue_create("camera-test-client", DISPATCH_QUEUE_SERIAL)) {
  Ref<NSError> error;
  if (servedSocket().empty()) {
    connection_ =
        CMIOClientConnection::connect(CMIOClientIdentity{getpid(), std::move(signingID)}, &error);
  } else {
    // The signing ID is not passed on this path, so over the socket connectHost and
    // connectConsumer make the same call.
    connection_ = CMIOClientConnection::connectToService(servedSocket(), &error);
    // A non-null cache is what tells the stream callback to replace delivered buffers. It is set
    // before any stream can start, so the callback reads it without taking the lock.
    recording_->mappings = make<CVPixelBufferMappingCache>(4);
  }
  // A failed connect is recorded without ending the test, and the client then exists with a null
  // connection_. That is why the destructor checks it; the stream calls need a live connection.
  EXPECT_TRUE(connection_) << (error ? error->localizedDescription() : "");
}

CameraClient::~CameraClient() {
  if (connection_) connection_->disconnect();
}

bool CameraClient::startStream(const std::string& streamID, Ref<NSError>* error, std::size_t sinkQueueCapacity) {
  // The callbacks capture the shared recording by value and not `this`, so one that runs late
  // still has valid memory to write to.
  CMIOStreamClientCallbacks callbacks{
      queue_,
      [recording = recording_](Ref<CMSampleBuffer> sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                               std::uint64_t hostTimeNs) {
        // Read first, so that neither the copying nor a wait for the lock is counted in
        // receivedAtNs.
        std::uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        if (recording->mappings) {
          // The assignment also drops this callback's reference to the delivered buffer, which
          // lets it go back to the service.
          sampleBuffer = overTheSameMemory(sampleBuffer.get(), recording->mappings.get());
          if (!sampleBuffer) {
            ADD_FAILURE() << "a received buffer could not be kept";
            return;
          }
        }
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

// Pushes go to the sink stream whichever kind of client this is.
bool CameraClient::push(CMSampleBuffer* sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        Ref<NSError>* error) {
  return connection_->enqueueSampleBuffer(kSinkStreamID, sampleBuffer, discontinuity, error);
}

// Returns a snapshot: later deliveries do not change the vector a test is looking at.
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

// Scheduled outputs are kept; only the received buffers are cleared.
void CameraClient::forgetReceived() {
  std::lock_guard guard(recording_->lock);
  recording_->received.clear();
}

CameraHarness::CameraHarness(dispatch_testing::VirtualTime* time)
    : time_(time), providerSource_(make<VelmCameraProviderSource>(dispatch_queue_t{})) {
  CMIOExtensionProvider::startServiceWithProvider(providerSource_->provider.get());
  if (!clientsUseTheSocket()) return;
  socketDirectory_ = std::make_unique<test_support::PrivateRuntimeDir>();
  // Set before serving begins and left empty in process, where the constructor has already
  // returned.
  servedSocket() = socketDirectory_->path() / "camera";
  EXPECT_TRUE(cmio_testing::serveOnSocket(servedSocket()));
}

CameraHarness::~CameraHarness() {
  // This body runs before the members are destroyed, so the service is reset while the provider
  // source and the socket's directory still exist. Clearing the path keeps later clients from
  // trying a socket that is gone, and settling last runs what the reset left due in virtual time.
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
    // Waits for the block, so the captured local is filled before it is returned.
    dispatch_sync(device.queue, [&] { state = device.relayStateLocked(); });
    return state;
  }
  // The first settle runs work that is already due, so the state read reflects it; the second runs
  // the reading block itself. That block writes to a local by reference, so it has to finish
  // before this method returns, which the expectation below checks.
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

void CameraHarness::advance(std::uint64_t deltaNs) {
  // Without a virtual clock the call records a failure and advances nothing.
  EXPECT_TRUE(time_) << "only in virtual time";
  if (time_) test_support::runVirtualTimeAndMessagesUntil(*time_, time_->now() + deltaNs);
}

Ref<CVPixelBuffer> makeHostPixelBuffer() { return makePixelBuffer(16, 16); }

Ref<CMSampleBuffer> makeHostSampleBuffer(CVPixelBuffer* pixelBuffer, std::int64_t index) {
  // The times are duration, presentation and decode, in that order. Index 3 gives a duration of
  // 1/30 s, a presentation time of 3/30 s and no valid decode time.
  Ref<CMSampleBuffer> sample =
      makeSampleBuffer(pixelBuffer, {CMTimeMake(1, 30), CMTimeMake(index, 30), kCMTimeInvalid});
  if (sample) CMSetAttachment(sample.get(), "index", NSNumber::numberWithLongLong(index).get());
  return sample;
}

bool isSamePixelBuffer(CVPixelBuffer* received, CVPixelBuffer* sent) {
  // In process two nulls compare equal; across the socket a null on either side gives false.
  if (!CameraHarness::clientsUseTheSocket()) return received == sent;
  return received && sent && received->memoryFileIdentity() == sent->memoryFileIdentity() &&
         received->width() == sent->width() && received->height() == sent->height() &&
         received->pixelFormat() == sent->pixelFormat() &&
         received->bytesPerRow() == sent->bytesPerRow();
}

bool isSameSampleBuffer(CMSampleBuffer* received, CMSampleBuffer* sent) {
  if (!CameraHarness::clientsUseTheSocket()) return received == sent;
  if (!received || !sent || !isSamePixelBuffer(received->imageBuffer(), sent->imageBuffer()))
    return false;
  CMFormatDescription* format = received->formatDescription();
  CMFormatDescription* sentFormat = sent->formatDescription();
  if (!format || !sentFormat || format->mediaSubType() != sentFormat->mediaSubType() ||
      format->dimensions().width != sentFormat->dimensions().width ||
      format->dimensions().height != sentFormat->dimensions().height) {
    return false;
  }
  const CMSampleTimingInfo& timing = received->timing();
  const CMSampleTimingInfo& sentTiming = sent->timing();
  if (!sameTime(timing.duration, sentTiming.duration) ||
      !sameTime(timing.presentationTimeStamp, sentTiming.presentationTimeStamp) ||
      !sameTime(timing.decodeTimeStamp, sentTiming.decodeTimeStamp)) {
    return false;
  }
  // Held in locals so that begin and end come from the same container.
  auto attachments = received->attachments();
  auto sentAttachments = sent->attachments();
  return std::equal(attachments.begin(), attachments.end(), sentAttachments.begin(),
                    sentAttachments.end(), [](const auto& a, const auto& b) {
                      return a.first == b.first && sameValue(a.second.get(), b.second.get());
                    });
}

}  // namespace camera_testing
