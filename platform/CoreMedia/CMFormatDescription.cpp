/*
 * Builds video format descriptions from explicit numbers or from an image buffer, and reads or
 * compares them. Both creators take the same path: check the out pointer, clear it, ask the test
 * fault hook, validate the input, then allocate. Clearing ahead of the later checks means the
 * caller finds null after any of them fails. The readers accept a null description and answer with
 * zeros or false.
 */
#include "CoreMedia/CoreMedia.h"
#include "testing/FaultInjection.h"

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType,
                                        std::int32_t width, std::int32_t height,
                                        const NSDictionary* extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (!formatDescriptionOut) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  // Asked before validation, so an injected allocation failure wins even over bad arguments.
  if (platform_testing::takeFault("CMVideoFormatDescriptionCreate")) {
    return kCMFormatDescriptionError_AllocationFailed;
  }
  // Extensions are refused, not ignored. Sizes must be positive, so 0x1080 fails.
  if (width <= 0 || height <= 0 || extensions) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = new CMFormatDescription(codecType, CMVideoDimensions{width, height});
  return noErr;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (!formatDescriptionOut) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  if (platform_testing::takeFault("CMVideoFormatDescriptionCreateForImageBuffer")) {
    return kCMFormatDescriptionError_AllocationFailed;
  }
  // From here the buffer's pixel format becomes the media subtype, the same pairing that
  // CMVideoFormatDescriptionMatchesImageBuffer checks.
  if (!imageBuffer) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = new CMFormatDescription(
      imageBuffer->pixelFormat(), CMVideoDimensions{static_cast<std::int32_t>(imageBuffer->width()),
                                                    static_cast<std::int32_t>(imageBuffer->height())});
  return noErr;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
  return description ? description->mediaSubType() : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
  return description ? description->dimensions() : CMVideoDimensions{0, 0};
}

bool CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef description,
                                                CVImageBufferRef imageBuffer) {
  if (!description || !imageBuffer) return false;
  CMVideoDimensions dimensions = description->dimensions();
  // The signed sizes are converted to size_t to compare with the buffer's. All three must agree:
  // 1280x720 does not fit a 1920x1080 buffer.
  return description->mediaSubType() == imageBuffer->pixelFormat() &&
         static_cast<std::size_t>(dimensions.width) == imageBuffer->width() &&
         static_cast<std::size_t>(dimensions.height) == imageBuffer->height();
}
