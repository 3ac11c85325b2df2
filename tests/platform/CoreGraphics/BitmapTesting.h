#pragma once

#include <cstdint>
#include <vector>

#include "CoreGraphics/CoreGraphics.h"

namespace bitmap_testing {

struct Pixel {
  std::uint8_t b, g, r, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// A transparent width × height bitmap in memory, tightly packed, with a context over it.
class Bitmap {
 public:
  Bitmap(std::size_t width, std::size_t height)
      : width_(width), height_(height), bytes_(width * height * 4) {
    auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
    context_ = Ref<CGContext>::adopt(
        CGBitmapContextCreate(bytes_.data(), width, height, 8, width * 4, space.get(),
                              kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little));
  }

  CGContextRef context() const { return context_.get(); }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // The pixel covering user-space x..x+1, y..y+1; user y grows upwards from the last row.
  Pixel at(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = &bytes_[((height_ - 1 - y) * width_ + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint8_t> bytes_;
  Ref<CGContext> context_;
};

}  // namespace bitmap_testing
