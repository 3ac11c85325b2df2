#include "VelmCameraDeviceSource.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "FatalError.h"
#include "PlaceholderFrame.h"
#include "VelmCamera.h"

namespace {

constexpr const char* kQueueLabel = "com.lumaferre.velmcamera.relay";
constexpr std::string_view kDeviceID = "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34";
constexpr std::string_view kSourceStreamID = "1D4E5F60-8A72-4B93-A1C5-2E3F4A5B6C7D";
constexpr std::string_view kSinkStreamID = "2E5F6A71-9B83-4CA4-B2D6-3F4A5B6C7D8E";

constexpr std::int64_t kLookAgainDelayNs = 50 * NSEC_PER_MSEC;

// The placeholder shows once nothing was relayed for more than this long (or ever).
constexpr double kStaleAfterSeconds = 1.0;
constexpr double kNsPerSecond = 1e9;

constexpr std::int64_t kTransportTypeVirtual = 0x76697274;  // 'virt'
constexpr const char* kModel = "Velm Editor Virtual Camera";

Ref<NSUUID> parsedOrRandom(std::string_view text) {
  Ref<NSUUID> parsed = NSUUID::fromString(text);
  return parsed ? parsed : make<NSUUID>();
}

}  // namespace

VelmCameraDeviceSource::VelmCameraDeviceSource(const std::string& localizedName)
    : queue(dispatch_queue_create(kQueueLabel, dispatch_queue_attr_make_with_qos_class(
                                                   DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0))) {
  device = make<CMIOExtensionDevice>(localizedName, parsedOrRandom(kDeviceID), std::string(kDeviceID), this);
  sourceStream = make<VelmCameraStreamSource>(localizedName + " — Program", parsedOrRandom(kSourceStreamID), this);
  sinkStream = make<VelmCameraStreamSink>(localizedName + " — Sink", parsedOrRandom(kSinkStreamID), this);
  Ref<NSError> error;
  if (!device->addStream(sourceStream->stream.get(), &error) || !device->addStream(sinkStream->stream.get(), &error)) {
    fatalError("Velm Editor Camera: failed to add streams — " + error->localizedDescription());
  }
}

CMIOExtensionPropertySet VelmCameraDeviceSource::availableProperties() {
  return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel};
}

Ref<CMIOExtensionDeviceProperties> VelmCameraDeviceSource::devicePropertiesForProperties(
    const CMIOExtensionPropertySet& properties, Ref<NSError>*) {
  auto answer = make<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyStateDictionary{});
  if (properties.contains(CMIOExtensionPropertyDeviceTransportType)) answer->setTransportType(kTransportTypeVirtual);
  if (properties.contains(CMIOExtensionPropertyDeviceModel)) answer->setModel(kModel);
  return answer;
}

bool VelmCameraDeviceSource::setDeviceProperties(CMIOExtensionDeviceProperties*, Ref<NSError>*) { return true; }

// The work items hold the device source strongly, so it lives until they have run.

void VelmCameraDeviceSource::sourceStreamDidStart() {
  dispatch_async(queue, [self = Ref<VelmCameraDeviceSource>::retain(this)] {
    ++self->sourceClients;
    self->startPlaceholderTimerLocked();
  });
}

void VelmCameraDeviceSource::sourceStreamDidStop() {
  dispatch_async(queue, [self = Ref<VelmCameraDeviceSource>::retain(this)] {
    self->sourceClients = std::max<std::int64_t>(0, self->sourceClients - 1);
    if (self->sourceClients > 0) return;
    if (self->placeholderTimer) dispatch_source_cancel(self->placeholderTimer);
    self->placeholderTimer = nullptr;
  });
}

void VelmCameraDeviceSource::sinkStreamDidStart() {
  dispatch_async(queue, [self = Ref<VelmCameraDeviceSource>::retain(this)] {
    self->sinkRunning = true;
    self->beginConsumingLocked();
  });
}

// An outstanding consume request is left to complete; its result is still relayed. The
// input runs on while another host still streams into it: the loop turns to that one.
void VelmCameraDeviceSource::sinkStreamDidStop() {
  dispatch_async(queue, [self = Ref<VelmCameraDeviceSource>::retain(this)] {
    self->sinkRunning = !self->sinkStream->stream->streamingClients().empty();
  });
}

// Nothing else holds the device source by now: work items hold it strongly, and a timer
// event that got hold of it would still be running, so no work runs on `queue` meanwhile.
VelmCameraDeviceSource::~VelmCameraDeviceSource() {
  if (placeholderTimer) dispatch_source_cancel(placeholderTimer);
}

VelmCameraDeviceSource::RelayState VelmCameraDeviceSource::relayStateLocked() const {
  dispatch_assert_queue(queue);
  return {placeholderTimer, sourceClients, sinkRunning, consuming, lastFedAtNs};
}

void VelmCameraDeviceSource::beginConsumingLocked() {
  dispatch_assert_queue(queue);
  if (!sinkRunning || consuming) return;
  CMIOExtensionStream& input = *sinkStream->stream;
  CMIOExtensionClientList clients = input.streamingClients();
  if (clients.empty()) {
    // Nobody streams into the input yet: look again shortly, for as long as it runs.
    lookAgainLaterLocked();
    return;
  }
  consuming = true;
  // Weak: an outstanding request must not keep the device source alive. The handler runs
  // on a platform thread, so it only hands the result to the queue.
  input.consumeSampleBufferFromClient(
      clients.front().get(),
      [weakSelf = WeakRef<VelmCameraDeviceSource>(this)](
          Ref<CMSampleBuffer> sampleBuffer, std::uint64_t sequenceNumber,
          CMIOExtensionStreamDiscontinuityFlags discontinuity, bool, Ref<NSError> error) {
        Ref<VelmCameraDeviceSource> self = weakSelf.get();
        if (!self) return;
        dispatch_queue_t target = self->queue;
        dispatch_async(target, [self = std::move(self), sampleBuffer = std::move(sampleBuffer), sequenceNumber,
                                discontinuity, error = std::move(error)] {
          self->relayLocked(sampleBuffer.get(), sequenceNumber, discontinuity, error.get());
        });
      });
}

void VelmCameraDeviceSource::relayLocked(CMSampleBuffer* sampleBuffer, std::uint64_t sequenceNumber,
                                         CMIOExtensionStreamDiscontinuityFlags discontinuity, NSError* error) {
  dispatch_assert_queue(queue);
  consuming = false;
  if (!sampleBuffer || error) {
    // A request that fails at once would otherwise be asked again at once, for ever.
    if (sinkRunning) lookAgainLaterLocked();
    return;
  }
  // One reading: the time of the relay, the send and the scheduled output alike.
  std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  lastFedAtNs = nowNs;
  sourceStream->stream->sendSampleBuffer(sampleBuffer, discontinuity, nowNs);
  auto output = make<CMIOExtensionScheduledOutput>(sequenceNumber, nowNs);
  sinkStream->stream->notifyScheduledOutputChanged(output.get());
  beginConsumingLocked();
}

void VelmCameraDeviceSource::lookAgainLaterLocked() {
  dispatch_assert_queue(queue);
  // One pending look is enough: starts and failures while it waits add none.
  if (lookAgainPending) return;
  lookAgainPending = true;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kLookAgainDelayNs), queue,
                 [self = Ref<VelmCameraDeviceSource>::retain(this)] {
                   self->lookAgainPending = false;
                   self->beginConsumingLocked();
                 });
}

void VelmCameraDeviceSource::startPlaceholderTimerLocked() {
  dispatch_assert_queue(queue);
  if (placeholderTimer) return;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  auto intervalNs = static_cast<std::uint64_t>(CMTimeGetSeconds(VelmCamera::placeholderFrameDuration) *
                                               static_cast<double>(NSEC_PER_SEC));
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), intervalNs, 2 * NSEC_PER_MSEC);
  // Weak: the timer must not keep the device source alive.
  dispatch_source_set_event_handler(timer, [weakSelf = WeakRef<VelmCameraDeviceSource>(this)] {
    if (Ref<VelmCameraDeviceSource> self = weakSelf.get()) self->placeholderTickLocked();
  });
  dispatch_resume(timer);
  placeholderTimer = timer;
}

void VelmCameraDeviceSource::placeholderTickLocked() {
  dispatch_assert_queue(queue);
  // One reading: the staleness test, the frame's time stamp and the send alike.
  std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  bool stale = lastFedAtNs == 0 || static_cast<double>(nowNs - lastFedAtNs) / kNsPerSecond > kStaleAfterSeconds;
  if (!stale) return;

  // A failure skips this tick only; the next one tries again.
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(VelmCamera::dimensions.width, VelmCamera::dimensions.height);
  if (!picture) return;
  CMVideoFormatDescriptionRef createdDescription = nullptr;
  OSStatus status = CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(), &createdDescription);
  Ref<CMFormatDescription> description = Ref<CMFormatDescription>::adopt(createdDescription);
  if (status != noErr || !description) return;
  CMSampleTimingInfo timing{VelmCamera::placeholderFrameDuration, CMClockMakeHostTimeFromSystemUnits(nowNs),
                            kCMTimeInvalid};
  CMSampleBufferRef createdSample = nullptr;
  status = CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, picture.get(), description.get(), &timing,
                                                    &createdSample);
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(createdSample);
  if (status != noErr || !sample) return;
  sourceStream->stream->sendSampleBuffer(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, nowNs);
}
