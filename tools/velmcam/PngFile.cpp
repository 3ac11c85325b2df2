#include "PngFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

cairo_status_t writeToFile(void* file, const unsigned char* data, unsigned int length) {
  return std::fwrite(data, 1, length, static_cast<std::FILE*>(file)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

// The file is opened here rather than by cairo so that a failure keeps the system's reason.
bool writePng(cairo_surface_t* surface, const std::string& path, std::string& reason) {
  cairo_status_t status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    reason = cairo_status_to_string(status);
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  status = cairo_surface_write_to_png_stream(surface, writeToFile, file);
  int writeError = status == CAIRO_STATUS_WRITE_ERROR ? errno : 0;
  if (std::fclose(file) != 0 && status == CAIRO_STATUS_SUCCESS) {
    status = CAIRO_STATUS_WRITE_ERROR;
    writeError = errno;
  }
  if (status == CAIRO_STATUS_SUCCESS) return true;
  reason = writeError ? std::strerror(writeError) : cairo_status_to_string(status);
  std::remove(path.c_str());
  return false;
}

// cairo's ARGB32 is the buffer's B, G, R, A premultiplied, so the pixels go out as they are.
bool writePng(CVPixelBufferRef buffer, const std::string& path, std::string& reason) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer)), CAIRO_FORMAT_ARGB32,
      static_cast<int>(CVPixelBufferGetWidth(buffer)),
      static_cast<int>(CVPixelBufferGetHeight(buffer)),
      static_cast<int>(CVPixelBufferGetBytesPerRow(buffer)));
  bool written = writePng(surface, path, reason);
  cairo_surface_destroy(surface);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return written;
}
