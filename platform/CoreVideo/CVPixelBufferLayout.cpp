/*
 * Decides which sizes and formats a buffer may have and how long its rows are.
 */
#include "CoreVideo/CVPixelBufferLayout.h"

namespace cv_layout {

namespace {
constexpr std::size_t kRowAlignment = 64;
}  // namespace

CVReturn check(std::size_t width, std::size_t height, OSType pixelFormat) {
  if (pixelFormat != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return kCVReturnInvalidSize;
  }
  return kCVReturnSuccess;
}

std::size_t alignedBytesPerRow(std::size_t width) {
  // Rounds up to a multiple of 64: width 100 needs 400 bytes and gets 448, while width 16 stays at
  // 64.
  return (width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace cv_layout

