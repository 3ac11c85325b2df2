#pragma once

#include <string>

#include "CoreVideo/CoreVideo.h"

// Writes a 32BGRA buffer as a PNG; false when the file cannot be written.
bool writePng(CVPixelBufferRef buffer, const std::string& path);
