/*
 * Creates sample buffers and gives C-style access to their frame, timing and attachments. Creation
 * checks that the description fits the image buffer before joining the two. Image, description and
 * timing have no setters and are read without a lock; attachments can change later, so each access
 * to their map holds attachmentsLock_. The getters accept a null sample buffer and return null or
 * kCMTimeInvalid.
 */
#include "CoreMedia/CoreMedia.h"
#include "testing/FaultInjection.h"

void CMSampleBuffer::setAttachment(std::string key, Ref<NSObject> value) {
  std::lock_guard guard(attachmentsLock_);
  // A value already under this key is replaced.
  attachments_[std::move(key)] = std::move(value);
}

Ref<NSObject> CMSampleBuffer::attachment(std::string_view key) const {
  std::lock_guard guard(attachmentsLock_);
  // std::less<> lets the map search with the string_view directly, with no temporary std::string.
  auto found = attachments_.find(key);
  // The Ref is copied while the lock is held, so the caller's object outlives a later replacement
  // of the entry.
  return found == attachments_.end() ? nullptr : found->second;
}

std::map<std::string, Ref<NSObject>, std::less<>> CMSampleBuffer::attachments() const {
  std::lock_guard guard(attachmentsLock_);
  // The map is copied, but the objects in it are shared with the buffer.
  return attachments_;
}

OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut) {
  if (!sampleBufferOut) return kCMSampleBufferError_RequiredParameterMissing;
  *sampleBufferOut = nullptr;
  if (platform_testing::takeFault("CMSampleBufferCreateReadyWithImageBuffer")) {
    return kCMSampleBufferError_AllocationFailed;
  }
  // Nulls are ruled out first because the match below also returns false for them, which would
  // report a format error instead of a missing parameter.
  if (!imageBuffer || !formatDescription || !sampleTiming) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  if (!CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer)) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  *sampleBufferOut = new CMSampleBuffer(Ref<CVPixelBuffer>::retain(imageBuffer),
                                        Ref<CMFormatDescription>::retain(formatDescription),
                                        *sampleTiming);
  return noErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sampleBuffer) {
  return sampleBuffer ? sampleBuffer->imageBuffer() : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sampleBuffer) {
  return sampleBuffer ? sampleBuffer->formatDescription() : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sampleBuffer) {
  return sampleBuffer ? sampleBuffer->timing().presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sampleBuffer) {
  return sampleBuffer ? sampleBuffer->timing().decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sampleBuffer) {
  return sampleBuffer ? sampleBuffer->timing().duration : kCMTimeInvalid;
}

void CMSetAttachment(CMSampleBufferRef target, std::string_view key, NSObject* value) {
  if (target) target->setAttachment(std::string(key), Ref<NSObject>::retain(value));
}

NSObject* CMGetAttachment(CMSampleBufferRef target, std::string_view key) {
  return target ? target->attachment(key).get() : nullptr;
}
