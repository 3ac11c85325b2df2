#pragma once

#include <cstdint>

#include "CoreMedia/CoreMedia.h"

// What the demo's host feeds the camera: moving colour bars, a sweeping marker and a
// frame counter, so that a relayed frame shows which one it was. Drawn over all of
// `buffer`, at its size.
void drawTestPattern(std::uint64_t frameIndex, CVPixelBuffer* buffer);
