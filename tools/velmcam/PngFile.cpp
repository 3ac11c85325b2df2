#include "PngFile.h"

#include <cairo.h>

// cairo's ARGB32 is the buffer's B, G, R, A premultiplied, so the pixels go out as they are.
bool writePng(CVPixelBufferRef buffer, const std::string& path) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer)), CAIRO_FORMAT_ARGB32,
      static_cast<int>(CVPixelBufferGetWidth(buffer)), static_cast<int>(CVPixelBufferGetHeight(buffer)),
      static_cast<int>(CVPixelBufferGetBytesPerRow(buffer)));
  bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                 cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return written;
}
