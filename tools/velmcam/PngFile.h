#pragma once

#include <cairo.h>

#include <string>

#include "CoreVideo/CoreVideo.h"

// Write a picture as a PNG. When the file cannot be written, they return false and set
// `reason` to why, in the system's words ("Permission denied").
bool writePng(cairo_surface_t* surface, const std::string& path, std::string& reason);
bool writePng(CVPixelBufferRef buffer, const std::string& path, std::string& reason);
