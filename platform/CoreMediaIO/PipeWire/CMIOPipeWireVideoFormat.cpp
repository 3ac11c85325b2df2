#include "CoreMediaIO/PipeWire/CMIOPipeWireVideoFormat.h"

#include <libyuv/convert_from_argb.h>

#include <array>
#include <cstring>

namespace {

// Chroma planes of the 4:2:0 formats have half the rows and columns, rounded up.
std::uint32_t half(std::uint32_t length) {
  return (length + 1) / 2;
}

int asInt(std::size_t value) {
  return static_cast<int>(value);
}

}  // namespace

std::span<const CMIOPipeWireVideoFormat> CMIOPipeWireVideoFormat::offered() {
  // BGRx is the same bytes as BGRA, for consumers that ask for no alpha; NV12, I420 and
  // YUY2 are what video-call software and V4L2 programs ask a camera for.
  static constexpr std::array<CMIOPipeWireVideoFormat, 5> kOffered{{
      {SPA_VIDEO_FORMAT_BGRA, "BGRA", Kind::bgra},
      {SPA_VIDEO_FORMAT_BGRx, "BGRx", Kind::bgra},
      {SPA_VIDEO_FORMAT_NV12, "NV12", Kind::nv12},
      {SPA_VIDEO_FORMAT_I420, "I420", Kind::i420},
      {SPA_VIDEO_FORMAT_YUY2, "YUY2", Kind::yuy2},
  }};
  return kOffered;
}

const CMIOPipeWireVideoFormat* CMIOPipeWireVideoFormat::withID(std::uint32_t id) {
  for (const CMIOPipeWireVideoFormat& format : offered())
    if (format.id_ == id) return &format;
  return nullptr;
}

std::uint32_t CMIOPipeWireVideoFormat::stride(std::uint32_t width) const {
  switch (kind_) {
    case Kind::bgra: return width * 4;
    case Kind::nv12:
    case Kind::i420: return width;
    case Kind::yuy2: return half(width) * 4;
  }
  return 0;
}

std::size_t CMIOPipeWireVideoFormat::frameBytes(std::uint32_t width, std::uint32_t height) const {
  std::size_t luma = std::size_t{stride(width)} * height;
  switch (kind_) {
    case Kind::bgra:
    case Kind::yuy2: return luma;
    // NV12's chroma rows interleave U and V; I420 has a U plane and a V plane.
    case Kind::nv12:
    case Kind::i420: return luma + std::size_t{half(width)} * 2 * half(height);
  }
  return 0;
}

bool CMIOPipeWireVideoFormat::writeFromBGRA(const std::uint8_t* from, std::size_t fromStride,
                                            std::uint8_t* to, std::uint32_t width,
                                            std::uint32_t height) const {
  const int w = asInt(width);
  const int h = asInt(height);
  const int in = asInt(fromStride);
  // libyuv's "ARGB" is the word order: B, G, R, A in memory, the camera's BGRA.
  switch (kind_) {
    case Kind::bgra: {
      std::size_t rowBytes = std::size_t{width} * 4;
      if (fromStride == rowBytes) {
        std::memcpy(to, from, rowBytes * height);
      } else {
        for (std::uint32_t row = 0; row < height; ++row)
          std::memcpy(to + row * rowBytes, from + row * fromStride, rowBytes);
      }
      return true;
    }
    case Kind::nv12: {
      std::uint8_t* chroma = to + std::size_t{width} * height;
      return libyuv::ARGBToNV12(from, in, to, w, chroma, asInt(half(width) * 2), w, h) == 0;
    }
    case Kind::i420: {
      std::uint8_t* u = to + std::size_t{width} * height;
      std::uint8_t* v = u + std::size_t{half(width)} * half(height);
      int chromaStride = asInt(half(width));
      return libyuv::ARGBToI420(from, in, to, w, u, chromaStride, v, chromaStride, w, h) == 0;
    }
    case Kind::yuy2:
      return libyuv::ARGBToYUY2(from, in, to, asInt(stride(width)), w, h) == 0;
  }
  return false;
}
