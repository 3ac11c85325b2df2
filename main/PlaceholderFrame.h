#pragma once

#include <cstdint>

#include "CoreVideo/CoreVideo.h"

// The still picture the camera shows while the host sends nothing: a dark field with a
// soft glow, the title and a status line. Drawn once per size; the buffer of the last size
// drawn is kept for the rest of the process. No instances.
class PlaceholderFrame {
 public:
  PlaceholderFrame() = delete;

  // The picture at this size, or nothing when no buffer could be made or drawn; a later
  // call tries again. Every call for the cached size returns the same buffer without
  // drawing. Calls must not overlap: the cache has no lock, and the one caller runs on the
  // device's serial queue.
  static Ref<CVPixelBuffer> pixelBuffer(std::int64_t width, std::int64_t height);

 private:
  // Draws at the given size rather than the buffer's. False, with the buffer left as it
  // is, when it has no base address or no bitmap context can be made over it.
  static bool draw(CVPixelBufferRef into, std::int64_t width, std::int64_t height);

  static inline Ref<CVPixelBuffer> cached;
};
