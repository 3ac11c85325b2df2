#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreVideo/CoreVideo.h"

inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;
inline constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

// ---- Time ----------------------------------------------------------------------------

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;
inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};

constexpr CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}
constexpr bool CMTIME_IS_VALID(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0; }
double CMTimeGetSeconds(CMTime time);
// -1, 0 or 1 as a is earlier, equal or later than b. Invalid times are equal to each
// other and later than every valid time.
std::int32_t CMTimeCompare(CMTime a, CMTime b);
bool operator==(CMTime a, CMTime b);

// A time as a dictionary of its four fields, for property values; the caller releases it.
NSDictionary* CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator);
// kCMTimeInvalid when the dictionary does not hold a time.
CMTime CMTimeMakeFromDictionary(const NSDictionary* dictionary);

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

// The host clock counts one nanosecond per system unit.
CMTime CMClockMakeHostTimeFromSystemUnits(std::uint64_t hostTime);

// ---- Format descriptions -------------------------------------------------------------

using CMVideoCodecType = std::uint32_t;
using FourCharCode = std::uint32_t;

struct CMVideoDimensions {
  std::int32_t width;
  std::int32_t height;
};

class CMFormatDescription final : public NSObject {
 public:
  CMFormatDescription(FourCharCode mediaSubType, CMVideoDimensions dimensions)
      : mediaSubType_(mediaSubType), dimensions_(dimensions) {}
  FourCharCode mediaSubType() const { return mediaSubType_; }
  CMVideoDimensions dimensions() const { return dimensions_; }

 private:
  FourCharCode mediaSubType_;
  CMVideoDimensions dimensions_;
};

using CMFormatDescriptionRef = CMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescription*;

// Video only. `extensions` is accepted for the platform's shape and must be absent.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType,
                                        std::int32_t width, std::int32_t height,
                                        const NSDictionary* extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
// Whether the description fits the image buffer's format and size.
bool CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef description,
                                                CVImageBufferRef imageBuffer);

// ---- Sample buffers ------------------------------------------------------------------

// One video frame: an image buffer, its description, one timing, and attachments.
class CMSampleBuffer final : public NSObject {
 public:
  CMSampleBuffer(Ref<CVPixelBuffer> imageBuffer, Ref<CMFormatDescription> formatDescription,
                 const CMSampleTimingInfo& timing)
      : imageBuffer_(std::move(imageBuffer)),
        formatDescription_(std::move(formatDescription)),
        timing_(timing) {}

  CVPixelBuffer* imageBuffer() const { return imageBuffer_.get(); }
  CMFormatDescription* formatDescription() const { return formatDescription_.get(); }
  const CMSampleTimingInfo& timing() const { return timing_; }

  void setAttachment(std::string key, Ref<NSObject> value);
  Ref<NSObject> attachment(std::string_view key) const;
  // A copy of every attachment.
  std::map<std::string, Ref<NSObject>, std::less<>> attachments() const;

 private:
  Ref<CVPixelBuffer> imageBuffer_;
  Ref<CMFormatDescription> formatDescription_;
  CMSampleTimingInfo timing_;
  mutable std::mutex attachmentsLock_;
  std::map<std::string, Ref<NSObject>, std::less<>> attachments_;
};

using CMSampleBufferRef = CMSampleBuffer*;

// `sampleTiming` is one timing for the one sample. The new buffer is the caller's to release.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator,
                                                  CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sampleBuffer);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sampleBuffer);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sampleBuffer);

// Attachments: any object under a text key, kept with the buffer wherever it goes.
void CMSetAttachment(CMSampleBufferRef target, std::string_view key, NSObject* value);
// Borrowed (get rule): the buffer keeps its own reference.
NSObject* CMGetAttachment(CMSampleBufferRef target, std::string_view key);
