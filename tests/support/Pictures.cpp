/*
 * Brings PNG files, PNG bytes and pixel buffers into one layout, four bytes a pixel without
 * padding between rows, and measures how far two such pictures differ. Both PNG paths decode into
 * a cairo surface and share pictureOfSurface, while pictureOf copies straight from a locked pixel
 * buffer. As row padding is dropped on both routes, pictures from different sources can be
 * compared byte by byte.
 */
#include "support/Pictures.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace test_support {
namespace {

struct PngBytes {
  std::string_view bytes;
  std::size_t read = 0;
};

// Hands over the next `length` bytes or none at all. `read` never passes the size, so the
// subtraction cannot wrap.
cairo_status_t readPngBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* source = static_cast<PngBytes*>(closure);
  if (source->bytes.size() - source->read < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, source->bytes.data() + source->read, length);
  source->read += length;
  return CAIRO_STATUS_SUCCESS;
}

// Opaque pictures only: premultiplied or not, the bytes are the same.
std::optional<Picture> pictureOfSurface(cairo_surface_t* surface) {
  // Takes over the surface and destroys it whether or not it decoded; cairo reports failure
  // through the surface's status, not through a null pointer.
  std::optional<Picture> picture;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    picture.emplace();
    picture->width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    picture->height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    std::size_t rowBytes = std::size_t{picture->width} * 4;
    picture->bgra.resize(rowBytes * picture->height);
    // Rows are copied one by one because the stride may exceed the pixels' own bytes.
    for (std::size_t row = 0; row < picture->height; ++row)
      std::memcpy(picture->bgra.data() + row * rowBytes, data + row * stride, rowBytes);
  }
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace

std::optional<Picture> loadPng(const std::filesystem::path& path) {
  return pictureOfSurface(cairo_image_surface_create_from_png(path.c_str()));
}

std::optional<Picture> decodePng(std::string_view bytes) {
  PngBytes source{bytes};
  return pictureOfSurface(cairo_image_surface_create_from_png_stream(readPngBytes, &source));
}

Picture pictureOf(CVPixelBuffer* pixels) {
  Picture picture;
  picture.width = static_cast<std::uint32_t>(CVPixelBufferGetWidth(pixels));
  picture.height = static_cast<std::uint32_t>(CVPixelBufferGetHeight(pixels));
  std::size_t rowBytes = std::size_t{picture.width} * 4;
  picture.bgra.resize(rowBytes * picture.height);
  // The base address is valid only between lock and unlock, and both must be given the same flags.
  CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  for (std::size_t row = 0; row < picture.height; ++row)
    std::memcpy(picture.bgra.data() + row * rowBytes,
                base + row * CVPixelBufferGetBytesPerRow(pixels), rowBytes);
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  return picture;
}

double psnr(const Picture& seen, const Picture& original) {
  if (seen.width != original.width || seen.height != original.height) return 0;
  double squares = 0;
  std::size_t samples = 0;
  for (std::size_t i = 0; i < seen.bgra.size(); i += 4) {
    for (std::size_t channel = 0; channel < 3; ++channel) {
      double difference = static_cast<double>(seen.bgra[i + channel]) -
                          static_cast<double>(original.bgra[i + channel]);
      squares += difference * difference;
    }
    samples += 3;
  }
  // Equal pictures would divide by zero below. A single pixel off by 5 in one channel has squares
  // 25 and samples 3, giving 10 * log10(65025 * 3 / 25), about 38.9 dB.
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squares);
}

}  // namespace test_support
