/*
 * Sends frames from a FrameSource into a camera's input stream at a steady rate. `start` opens the
 * stream, `run` then fills, times and sends frames until the limit, the source's end, a stop
 * request or a failure, and `waitForScheduledOutputs` waits for the camera to report as many
 * outputs as were sent. Those reports arrive on a serial queue and only raise an atomic counter.
 * `stop`, which the destructor calls too, closes the stream and drains that queue.
 */
#include "HostFeed.h"

#include <cmath>
#include <thread>

#include "FrameRecorder.h"
#include "VelmCamera.h"

namespace {

// Frames the camera and its consumers usually hold at once: made before the first frame.
constexpr std::int64_t kFramesInFlight = 4;
// How long the camera may take none of the frames before it is clear that it shows
// another host's.
constexpr std::uint64_t kNotTakenForLong = NSEC_PER_SEC;
// The longest single sleep, so that a stop request is seen soon.
constexpr std::uint64_t kLongestSleepNs = 20 * NSEC_PER_MSEC;

std::uint64_t uptimeNs() {
  return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
}

// Absent when the platform can't make one; every frame is then a problem.
Ref<CVPixelBufferPool> createFramePool() {
  auto poolAttributes = make<NSDictionary>(
      NSDictionary::Storage{{std::string(kCVPixelBufferPoolMinimumBufferCountKey),
                             NSNumber::numberWithLongLong(kFramesInFlight)}});
  auto pixelBufferAttributes = make<NSDictionary>(
      NSDictionary::Storage{{std::string(kCVPixelBufferPixelFormatTypeKey),
                             NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
                            {std::string(kCVPixelBufferWidthKey),
                             NSNumber::numberWithLongLong(VelmCamera::dimensions.width)},
                            {std::string(kCVPixelBufferHeightKey),
                             NSNumber::numberWithLongLong(VelmCamera::dimensions.height)}});
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(kCFAllocatorDefault, poolAttributes.get(), pixelBufferAttributes.get(),
                          &pool);
  // Takes over the reference that the create call returned; after a failure the pool is still
  // null.
  return Ref<CVPixelBufferPool>::adopt(pool);
}

// A buffer for the next frame; nothing, with the pool's status, when none can be had.
Ref<CVPixelBuffer> frameBuffer(CVPixelBufferPool* pool, CVReturn& status) {
  // Caps the buffers that the pool may have out. At the cap the call below fails with a status of
  // its own instead of allocating more, and `run` treats that status as a lost slot, not an error.
  static const auto threshold = make<NSDictionary>(
      NSDictionary::Storage{{std::string(kCVPixelBufferPoolAllocationThresholdKey),
                             NSNumber::numberWithUnsignedLongLong(HostFeed::kMostFrameBuffers)}});
  CVPixelBufferRef created = nullptr;
  status = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                               threshold.get(), &created);
  return status == kCVReturnSuccess ? Ref<CVPixelBuffer>::adopt(created) : nullptr;
}

Ref<CMSampleBuffer> wrap(const Ref<CVPixelBuffer>& picture, std::uint64_t frameIntervalNs,
                         std::uint64_t dueNs) {
  CMVideoFormatDescriptionRef description = nullptr;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(),
                                                   &description) != noErr) {
    return nullptr;
  }
  // Owned from here on, so that the early return below releases it as well.
  Ref<CMFormatDescription> ownedDescription = Ref<CMFormatDescription>::adopt(description);
  CMSampleTimingInfo timing{CMTimeMake(static_cast<CMTimeValue>(frameIntervalNs), 1'000'000'000),
                            CMClockMakeHostTimeFromSystemUnits(dueNs), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  if (CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, picture.get(), description,
                                               &timing, &sample) != noErr) {
    return nullptr;
  }
  return Ref<CMSampleBuffer>::adopt(sample);
}

// Sleeps until the machine's clock reaches `deadlineNs`; false when a stop came first.
bool sleepUntil(std::uint64_t deadlineNs, const std::atomic<bool>& stopRequested) {
  // Sleeps in slices of at most 20 ms and reads the clock again after each, so a stop is noticed
  // within about one slice. A deadline already past skips the loop, but a stop is still reported.
  for (std::uint64_t now = uptimeNs(); now < deadlineNs; now = uptimeNs()) {
    if (stopRequested.load()) return false;
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min(deadlineNs - now, kLongestSleepNs)));
  }
  return !stopRequested.load();
}

}  // namespace

// The interval is rounded to whole nanoseconds: 30 frames a second gives 33,333,333.
// `framesPerSecond` is a divisor, so it must be above zero.
HostFeed::HostFeed(Ref<CMIOClientConnection> connection, std::string inputStreamID,
                   double framesPerSecond)
    : connection_(std::move(connection)),
      inputStreamID_(std::move(inputStreamID)),
      frameIntervalNs_(static_cast<std::uint64_t>(std::llround(1e9 / framesPerSecond))),
      pool_(createFramePool()),
      queue_(dispatch_queue_create("com.lumaferre.velmcam.host", DISPATCH_QUEUE_SERIAL)) {}

HostFeed::~HostFeed() {
  stop();
}

bool HostFeed::start(Ref<NSError>* error) {
  // The callback uses this object from `queue_`, so the object has to outlive the stream's
  // callbacks; `stop` sees to that.
  CMIOStreamClientCallbacks callbacks{
      queue_, nullptr, [this](std::uint64_t, std::uint64_t) { scheduledOutputs_.fetch_add(1); }};
  started_ = connection_->startStream(inputStreamID_, std::move(callbacks), error);
  return started_;
}

// Returns empty text when the limit, the source's normal end or a stop ended the feed, otherwise
// the reason. `frameIndex` numbers the frames and `slot` their places on the time grid; the two
// part once a slot is missed.
std::string HostFeed::run(FrameSource& source, std::optional<std::uint64_t> frameLimit,
                          const std::atomic<bool>& stopRequested) {
  std::uint64_t startNs = 0;
  std::uint64_t slot = 0;
  for (std::uint64_t frameIndex = 0; !frameLimit || frameIndex < *frameLimit;
       ++frameIndex, ++slot) {
    if (stopRequested.load()) return {};
    CVReturn status = kCVReturnSuccess;
    Ref<CVPixelBuffer> pixels = frameBuffer(pool_.get(), status);
    // Having every allowed buffer in use is not fatal: the source isn't asked, and the slot is
    // waited out below. Any other failure ends the feed.
    if (!pixels && status != kCVReturnWouldExceedAllocationThreshold) return "no frame buffer";
    if (pixels) {
      FrameSource::Frame frame = source.next(frameIndex, pixels.get());
      if (!frame.filled) return frame.problem;
    }
    // The grid starts when the first frame is ready. A frame that is late by a whole
    // interval or more goes out at once, in the slot it is in.
    const std::uint64_t now = uptimeNs();
    if (frameIndex == 0) startNs = now;
    std::uint64_t dueNs = startNs + slot * frameIntervalNs_;
    // With a 40 ms interval, take slot 5, due at 200 ms, when the time is 290 ms: missed = 90 / 40
    // = 2, so the frame moves to slot 7, due at 280 ms, and leaves at once. Skipping whole slots
    // keeps later frames on the grid instead of sending a burst to catch up.
    if (now >= dueNs + frameIntervalNs_) {
      const std::uint64_t missed = (now - dueNs) / frameIntervalNs_;
      slotsMissed_.fetch_add(missed);
      slot += missed;
      dueNs += missed * frameIntervalNs_;
    }
    if (!sleepUntil(dueNs, stopRequested)) return {};
    // Counts to the end of this slot, so ten slots at 40 ms make 400 ms.
    fedNs_.store(dueNs + frameIntervalNs_ - startNs);
    // The frame's number is used up all the same, so the indices that are sent have a hole here.
    if (!pixels) {
      noBufferFree_.fetch_add(1);  // its slot has passed
      continue;
    }
    Ref<CMSampleBuffer> sample = wrap(pixels, frameIntervalNs_, dueNs);
    if (!sample) return "a sample buffer cannot be made";
    CMSetAttachment(sample.get(), kFrameIndexKey,
                    NSNumber::numberWithLongLong(static_cast<std::int64_t>(frameIndex)).get());
    // Stamped right before the send, so that filling the frame and waiting for its slot don't
    // count as relay latency.
    CMSetAttachment(sample.get(), kEnqueuedAtKey,
                    NSNumber::numberWithUnsignedLongLong(uptimeNs()).get());
    Ref<NSError> error;
    if (connection_->enqueueSampleBuffer(inputStreamID_, sample.get(),
                                         CMIOExtensionStreamDiscontinuityFlagNone, &error)) {
      sent_.fetch_add(1);
      refusedSinceNs_ = 0;
      anotherHostFeeds_.store(false);
    } else if (error && error->code() == CMIOExtensionErrorQueueFull) {
      queueFull_.fetch_add(1);
      const std::uint64_t refusedNs = uptimeNs();
      // Zero means that no run of refusals is under way. The flag goes up only after a full second
      // of refusals with no frame accepted in between, so a queue that is briefly full does not
      // raise it.
      if (!refusedSinceNs_) refusedSinceNs_ = refusedNs;
      if (refusedNs - refusedSinceNs_ >= kNotTakenForLong) anotherHostFeeds_.store(true);
    } else {
      return "the camera takes no more frames: " +
             (error ? error->localizedDescription() : std::string("no reason given"));
    }
  }
  return {};
}

// Checks every 5 ms. `sent_` is read afresh each time, so a call made while `run` is still sending
// chases a moving count.
bool HostFeed::waitForScheduledOutputs(std::chrono::nanoseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (scheduledOutputs_.load() < sent_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Clearing `started_` first makes a second call, such as the destructor's, do nothing. The empty
// block at the end returns only once the blocks queued before it have run, so calling this from
// `queue_` itself would deadlock.
void HostFeed::stop() {
  if (!started_) return;
  started_ = false;
  connection_->stopStream(inputStreamID_, nullptr);
  // Nothing the stream posted may run once this object is gone.
  dispatch_sync(queue_, [] {});
}
