#pragma once

#ifndef VELM_LINKS_CMIO_PIPEWIRE
#error "the PipeWire outlet: only an extension's executable links VelmCMIOPipeWire"
#endif

#include <spa/param/video/raw.h>

#include <cstddef>
#include <cstdint>
#include <span>

// A pixel format that a camera node offers PipeWire consumers, and how the camera's BGRA
// frames are written in it. A frame is one block, its planes packed one after another
// with the strides every consumer assumes when it is given only the first.
//
// The YUV formats carry BT.601 in limited range (16-235): what the browsers' camera code
// and V4L2 programs assume of a camera that states nothing, and what libyuv's conversions
// from BGRA write.
class CMIOPipeWireVideoFormat {
 public:
  // What every node offers, in this order: the camera's own BGRA first.
  static std::span<const CMIOPipeWireVideoFormat> offered();
  // The offered format with this id; nothing when none is.
  static const CMIOPipeWireVideoFormat* withID(std::uint32_t id);

  spa_video_format id() const { return id_; }
  const char* name() const { return name_; }
  // Whether it needs a conversion from the camera's BGRA, rather than a copy.
  bool isYUV() const { return kind_ != Kind::bgra; }
  // The first plane's bytes per row, and the whole frame's bytes.
  std::uint32_t stride(std::uint32_t width) const;
  std::size_t frameBytes(std::uint32_t width, std::uint32_t height) const;
  // Writes a BGRA frame of this size into `to`, which holds frameBytes(); false when the
  // conversion refuses the size.
  bool writeFromBGRA(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
                     std::uint32_t width, std::uint32_t height) const;

 private:
  enum class Kind { bgra, nv12, i420, yuy2 };
  constexpr CMIOPipeWireVideoFormat(spa_video_format id, const char* name, Kind kind)
      : id_(id), name_(name), kind_(kind) {}

  spa_video_format id_;
  const char* name_;
  Kind kind_;
};
