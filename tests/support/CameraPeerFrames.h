#pragma once

#include <cstdint>
#include <optional>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "support/MediaSamples.h"

// Numbered frames that a host in one process sends and consumers in others check: the
// number rides as an attachment, the pixels are a pattern of it.
namespace camera_peer {

inline constexpr std::size_t kFrameWidth = 64;
inline constexpr std::size_t kFrameHeight = 48;
inline constexpr const char* kFrameIndexKey = "test.frameIndex";

// The identifier of the camera's stream of that direction, as a peer finds it; empty when
// the service lists none.
inline std::string streamOf(CMIOClientConnection& connection,
                            CMIOExtensionStreamDirection direction) {
  for (const CMIODeviceInfo& device : connection.devices()) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction == direction) return stream.streamID;
    }
  }
  return {};
}

inline void fillPattern(CVPixelBuffer* pixels, std::int64_t index) {
  CVPixelBufferLockBaseAddress(pixels, 0);
  auto* row = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  for (std::size_t y = 0; y < CVPixelBufferGetHeight(pixels);
       ++y, row += CVPixelBufferGetBytesPerRow(pixels)) {
    for (std::size_t x = 0; x < CVPixelBufferGetWidth(pixels) * 4; ++x) {
      row[x] = static_cast<std::uint8_t>(index * 7 + static_cast<std::int64_t>(x + y));
    }
  }
  CVPixelBufferUnlockBaseAddress(pixels, 0);
}

// From `pool` when given, as a host makes its frames.
inline Ref<CMSampleBuffer> makeFrame(std::int64_t index, CVPixelBufferPool* pool = nullptr) {
  Ref<CVPixelBuffer> pixels =
      pool ? makePixelBuffer(pool) : makePixelBuffer(kFrameWidth, kFrameHeight);
  if (!pixels) return nullptr;
  fillPattern(pixels.get(), index);
  Ref<CMSampleBuffer> frame =
      makeSampleBuffer(pixels.get(), {CMTimeMake(1, 30), CMTimeMake(index, 30), kCMTimeInvalid});
  if (frame)
    CMSetAttachment(frame.get(), kFrameIndexKey, NSNumber::numberWithLongLong(index).get());
  return frame;
}

inline std::optional<std::int64_t> frameIndex(CMSampleBuffer* frame) {
  auto* number = dynamic_cast<NSNumber*>(CMGetAttachment(frame, kFrameIndexKey));
  if (!number) return std::nullopt;
  return number->longLongValue();
}

// FNV-1a over the visible pixels, row by row.
inline std::uint64_t checksum(CMSampleBuffer* frame) {
  CVPixelBuffer* pixels = CMSampleBufferGetImageBuffer(frame);
  std::uint64_t hash = 14695981039346656037ull;
  CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  const auto* row = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  const std::size_t height = CVPixelBufferGetHeight(pixels);
  const std::size_t rowBytes = CVPixelBufferGetWidth(pixels) * 4;
  const std::size_t stride = CVPixelBufferGetBytesPerRow(pixels);
  for (std::size_t y = 0; row && y < height; ++y, row += stride) {
    for (std::size_t x = 0; x < rowBytes; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
  }
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  return hash;
}

}  // namespace camera_peer
