#pragma once

#include <cstdint>

#include "CoreMedia/CoreMedia.h"

// What the demo's host feeds the camera: moving colour bars, a sweeping marker and a
// frame counter, so that a relayed frame shows which one it was. Drawn into a buffer of
// `pool`, at the pool's size; nothing when the pool has no buffer to give.
Ref<CVPixelBuffer> drawTestPattern(std::uint64_t frameIndex, CVPixelBufferPool* pool);
