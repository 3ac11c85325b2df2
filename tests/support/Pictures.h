#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "CoreVideo/CoreVideo.h"

namespace test_support {

// An opaque picture as a consumer showed it: BGRA, rows tightly packed.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;

  bool operator==(const Picture&) const = default;
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return bgra.data() + (std::size_t{y} * width + x) * 4;
  }
};

// A PNG file, or PNG bytes; nothing when they do not decode.
std::optional<Picture> loadPng(const std::filesystem::path& path);
std::optional<Picture> decodePng(std::string_view bytes);
Picture pictureOf(CVPixelBuffer* pixels);

// The peak signal-to-noise ratio of `seen` against `original` over blue, green and red,
// in dB; 0 for pictures of different sizes, infinity for equal ones.
double psnr(const Picture& seen, const Picture& original);

}  // namespace test_support
