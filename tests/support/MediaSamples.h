#pragma once

#include "CoreMedia/CoreMedia.h"

// A BGRA picture and a ready sample buffer of it, for tests and benchmarks; nothing when
// the platform refuses to make one.

inline Ref<CVPixelBuffer> makePixelBuffer(std::size_t width, std::size_t height) {
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr, &pixels);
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
