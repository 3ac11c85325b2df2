/*
 * Feeds test-pattern frames to a camera input stream from a dispatch timer and tracks when the
 * camera has reported them back. The timer and the stream's callbacks share one serial queue, so
 * the members used there need no lock, while the counters are atomic for readers on other threads.
 * Each tick draws a picture from a pixel buffer pool, wraps it with its timing, tags it and
 * enqueues it. Once the frames have been tried and the reports have caught up with those accepted,
 * the future from finished() resolves.
 */
#include "DemoHost.h"

#include <cmath>

#include "DemoRecorder.h"
#include "TestPattern.h"

namespace {

constexpr std::int64_t kWidth = 1920;
constexpr std::int64_t kHeight = 1080;
// Frames the camera and its consumers may hold at once before the pool has to grow.
constexpr std::int64_t kFramesInFlight = 4;

// Absent when the platform can't make one; every frame is then dropped.
Ref<CVPixelBufferPool> createFramePool() {
  // A 1920x1080 BGRA frame takes 8294400 bytes before any row padding, so the four buffers kept in
  // the pool come to about 33 MB.
  auto poolAttributes = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPoolMinimumBufferCountKey), NSNumber::numberWithLongLong(kFramesInFlight)}});
  auto pixelBufferAttributes = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPixelFormatTypeKey), NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
      {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(kWidth)},
      {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithLongLong(kHeight)}});
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(kCFAllocatorDefault, poolAttributes.get(), pixelBufferAttributes.get(), &pool);
  return Ref<CVPixelBufferPool>::adopt(pool);
}

// The Create calls hand over a reference that adopt() takes without adding another. Adopting the
// description at once releases it on both return paths below.
Ref<CMSampleBuffer> wrap(const Ref<CVPixelBuffer>& picture, std::uint64_t frameIntervalNs) {
  CMVideoFormatDescriptionRef description = nullptr;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(), &description) != noErr) {
    return nullptr;
  }
  Ref<CMFormatDescription> ownedDescription = Ref<CMFormatDescription>::adopt(description);
  CMSampleTimingInfo timing{CMTimeMake(static_cast<CMTimeValue>(frameIntervalNs), 1'000'000'000),
                            CMClockMakeHostTimeFromSystemUnits(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)),
                            kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  if (CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, picture.get(), description, &timing, &sample) !=
      noErr) {
    return nullptr;
  }
  return Ref<CMSampleBuffer>::adopt(sample);
}

}  // namespace

// The interval is rounded to whole nanoseconds: 30 frames/s gives 33333333. framesPerSecond must
// be above 0. finished_ is built from done_, which works because the class declares done_ first.
DemoHost::DemoHost(Ref<CMIOClientConnection> connection, std::string inputStreamID, double framesPerSecond,
                   std::uint64_t frameCount)
    : connection_(std::move(connection)),
      inputStreamID_(std::move(inputStreamID)),
      frameIntervalNs_(static_cast<std::uint64_t>(std::llround(1e9 / framesPerSecond))),
      frameCount_(frameCount),
      framePool_(createFramePool()),
      queue_(dispatch_queue_create("com.lumaferre.velmcam.demo.host", DISPATCH_QUEUE_SERIAL)),
      finished_(done_.get_future().share()) {}

DemoHost::~DemoHost() { stop(); }

bool DemoHost::start(Ref<NSError>* error) {
  CMIOStreamClientCallbacks callbacks{queue_, nullptr, [this](std::uint64_t, std::uint64_t) {
                                        scheduledOutputs_.fetch_add(1);
                                        settleIfDoneLocked();
                                      }};
  if (!connection_->startStream(inputStreamID_, std::move(callbacks), error)) return false;
  feedTimer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
  // The first frame is due at once, and the system may shift each tick by up to a millisecond.
  dispatch_source_set_timer(feedTimer_, dispatch_time(DISPATCH_TIME_NOW, 0), frameIntervalNs_, NSEC_PER_MSEC);
  dispatch_source_set_event_handler(feedTimer_, [this] { feedOneLocked(); });
  dispatch_resume(feedTimer_);
  return true;
}

void DemoHost::feedOneLocked() {
  // Reached when frameCount_ is 0, or when the last frame could not be wrapped and returned early
  // below, before the check at the end.
  if (nextFrame_ >= frameCount_) {
    dispatch_source_cancel(feedTimer_);
    settleIfDoneLocked();
    return;
  }
  std::uint64_t frameIndex = nextFrame_++;
  Ref<CMSampleBuffer> sample = wrap(drawTestPattern(frameIndex, framePool_.get()), frameIntervalNs_);
  if (!sample) {
    dropped_.fetch_add(1);
    return;
  }
  // Both tags must be on the buffer before it is enqueued. The time is read after drawing, so it
  // leaves the drawing out.
  CMSetAttachment(sample.get(), kDemoFrameIndexKey,
                  NSNumber::numberWithLongLong(static_cast<std::int64_t>(frameIndex)).get());
  CMSetAttachment(sample.get(), kDemoEnqueuedAtKey,
                  NSNumber::numberWithUnsignedLongLong(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)).get());
  if (connection_->enqueueSampleBuffer(inputStreamID_, sample.get(), CMIOExtensionStreamDiscontinuityFlagNone,
                                       nullptr)) {
    enqueued_.fetch_add(1);
  } else {
    dropped_.fetch_add(1);  // a host that falls behind drops rather than queues late video
  }
  if (nextFrame_ == frameCount_) {
    dispatch_source_cancel(feedTimer_);
    settleIfDoneLocked();
  }
}

// Called after each report and when the frames run out, since either may come last. With 90 frames
// tried and 2 dropped, it waits for 88 reports. settled_ guards the promise, which throws if set
// twice.
void DemoHost::settleIfDoneLocked() {
  if (settled_ || nextFrame_ < frameCount_ || scheduledOutputs_.load() < enqueued_.load()) return;
  settled_ = true;
  done_.set_value();
}

// Must not be called from queue_, where dispatch_sync would deadlock. Clearing feedTimer_ makes a
// second call, such as the destructor's, return at once.
void DemoHost::stop() {
  if (!feedTimer_) return;
  dispatch_sync(queue_, [this] { dispatch_source_cancel(feedTimer_); });
  connection_->stopStream(inputStreamID_, nullptr);
  // Nothing the stream or the timer posted may run once this object is gone.
  dispatch_sync(queue_, [] {});
  feedTimer_ = nullptr;
}
