#pragma once

#include <string>

#include "CoreMedia/CoreMedia.h"

// A BGRA picture and a ready sample buffer of it, for tests and benchmarks; nothing when
// the platform refuses to make one.

inline Ref<CVPixelBuffer> makePixelBuffer(std::size_t width, std::size_t height) {
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr, &pixels);
  return Ref<CVPixelBuffer>::adopt(pixels);
}

// A pool of BGRA buffers of one size, as a host feeding frames takes them from; with
// `minimumCount` buffers made up front.
inline Ref<CVPixelBufferPool> makePixelBufferPool(std::int64_t width, std::int64_t height,
                                                  std::int64_t minimumCount = 0) {
  auto poolAttributes = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPoolMinimumBufferCountKey), NSNumber::numberWithLongLong(minimumCount)}});
  auto pixelBufferAttributes = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPixelFormatTypeKey), NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
      {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(width)},
      {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithLongLong(height)}});
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(kCFAllocatorDefault, poolAttributes.get(), pixelBufferAttributes.get(), &pool);
  return Ref<CVPixelBufferPool>::adopt(pool);
}

inline Ref<CVPixelBuffer> makePixelBuffer(CVPixelBufferPool* pool) {
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &pixels);
  return Ref<CVPixelBuffer>::adopt(pixels);
}

inline Ref<CMSampleBuffer> makeSampleBuffer(
    CVPixelBuffer* pixels, const CMSampleTimingInfo& timing = {CMTimeMake(1, 30), kCMTimeInvalid, kCMTimeInvalid}) {
  CMVideoFormatDescriptionRef created = nullptr;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &created);
  Ref<CMFormatDescription> description = Ref<CMFormatDescription>::adopt(created);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels, description.get(), &timing, &sample);
  return Ref<CMSampleBuffer>::adopt(sample);
}
