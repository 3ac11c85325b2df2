#include "FrameSources.h"

#include <cairo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TestPattern.h"
#include "VelmCamera.h"

namespace {

constexpr std::size_t kWidth = VelmCamera::dimensions.width;
constexpr std::size_t kHeight = VelmCamera::dimensions.height;
constexpr std::size_t kFrameRowBytes = kWidth * 4;

class TestPatternSource final : public FrameSource {
 public:
  Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) override {
    drawTestPattern(frameIndex, pixels);
    return {true, {}};
  }
};

class StillSource final : public FrameSource {
 public:
  explicit StillSource(std::vector<std::uint32_t> picture) : picture_(std::move(picture)) {}

  Frame next(std::uint64_t, CVPixelBuffer* pixels) override {
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    for (std::size_t row = 0; row < kHeight; ++row) {
      std::memcpy(base + row * bytesPerRow, picture_.data() + row * kWidth, kFrameRowBytes);
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    return {true, {}};
  }

 private:
  std::vector<std::uint32_t> picture_;  // kWidth × kHeight, premultiplied BGRA
};

class RawFrameSource final : public FrameSource {
 public:
  explicit RawFrameSource(int fileDescriptor) : fd_(fileDescriptor) {}

  Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) override {
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    std::size_t got = 0;
    std::string problem;
    while (got < kFrameRowBytes * kHeight) {
      std::size_t row = got / kFrameRowBytes;
      std::size_t column = got % kFrameRowBytes;
      ssize_t count = read(fd_, base + row * bytesPerRow + column, kFrameRowBytes - column);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        problem = std::string("cannot read standard input: ") + std::strerror(errno);
        break;
      }
      if (count == 0) break;
      got += static_cast<std::size_t>(count);
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    if (!problem.empty()) return {false, problem};
    if (got == 0) return {false, {}};
    if (got < kFrameRowBytes * kHeight) {
      return {false, "standard input ended " + std::to_string(got) + " bytes into frame " +
                           std::to_string(frameIndex + 1) + " of " +
                           std::to_string(kFrameRowBytes * kHeight) +
                           "; that partial frame was not sent"};
    }
    return {true, {}};
  }

 private:
  int fd_;
};

cairo_status_t readFromFile(void* file, unsigned char* data, unsigned int length) {
  return std::fread(data, 1, length, static_cast<std::FILE*>(file)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_READ_ERROR;
}

}  // namespace

std::unique_ptr<FrameSource> makeTestPatternSource() {
  return std::make_unique<TestPatternSource>();
}

std::unique_ptr<FrameSource> makeRawFrameSource(int fileDescriptor) {
  return std::make_unique<RawFrameSource>(fileDescriptor);
}

// The file is opened here rather than by cairo so that a failure keeps the system's reason.
std::unique_ptr<FrameSource> makeStillSource(const std::string& pngPath, std::string& problem) {
  std::FILE* file = std::fopen(pngPath.c_str(), "rb");
  if (!file) {
    problem = "cannot read " + pngPath + ": " + std::strerror(errno);
    return nullptr;
  }
  cairo_surface_t* png = cairo_image_surface_create_from_png_stream(readFromFile, file);
  std::fclose(file);
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    problem = "cannot read " + pngPath + ": it is not a PNG picture";
    cairo_surface_destroy(png);
    return nullptr;
  }
  // Scaled to fit, centred on black, so that any picture shows whole.
  std::vector<std::uint32_t> picture(kWidth * kHeight);
  cairo_surface_t* target =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.data()),
                                          CAIRO_FORMAT_ARGB32, kWidth, kHeight, kFrameRowBytes);
  cairo_t* cairo = cairo_create(target);
  cairo_set_source_rgb(cairo, 0, 0, 0);
  cairo_paint(cairo);
  const double width = cairo_image_surface_get_width(png);
  const double height = cairo_image_surface_get_height(png);
  const double scale =
      std::min(static_cast<double>(kWidth) / width, static_cast<double>(kHeight) / height);
  cairo_translate(cairo, (static_cast<double>(kWidth) - width * scale) / 2,
                  (static_cast<double>(kHeight) - height * scale) / 2);
  cairo_scale(cairo, scale, scale);
  cairo_set_source_surface(cairo, png, 0, 0);
  cairo_paint(cairo);
  cairo_destroy(cairo);
  cairo_surface_destroy(target);
  cairo_surface_destroy(png);
  return std::make_unique<StillSource>(std::move(picture));
}
