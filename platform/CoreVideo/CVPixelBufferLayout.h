#pragma once

#include <cstddef>

#include "CoreVideo/CVBase.h"

// Within CoreVideo: the layouts that buffers may have, wherever they come from.
namespace cv_layout {

inline constexpr std::size_t kBytesPerPixel = 4;
// Far beyond any camera frame; keeps size arithmetic well away from overflow.
inline constexpr std::size_t kMaxDimension = 16384;

// kCVReturnSuccess, or why no buffer of this size and format can be made.
CVReturn check(std::size_t width, std::size_t height, OSType pixelFormat);
// Rows start on 64-byte boundaries, as the platform's buffers do.
std::size_t alignedBytesPerRow(std::size_t width);

}  // namespace cv_layout
