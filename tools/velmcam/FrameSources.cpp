/*
 * Fills camera-sized BGRA buffers from a drawn pattern, a still picture or raw frames read from a
 * file descriptor. A make function picks the source, and the caller then asks `next` for one frame
 * at a time until a frame comes back unfilled. `paintFitted` does the scaling for the last two:
 * once at load for a still, and for each frame of raw input that isn't the camera's size. Pixels
 * are written at the buffer's own stride, which may be wider than a row.
 */
#include "FrameSources.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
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

// `picture` must already hold kWidth * kHeight pixels: `next` copies that many without checking
// the size.
class StillSource final : public FrameSource {
 public:
  explicit StillSource(std::vector<std::uint32_t> picture) : picture_(std::move(picture)) {}

  Frame next(std::uint64_t, CVPixelBuffer* pixels) override {
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    // Copied row by row because the buffer's stride may exceed kFrameRowBytes; a single copy of
    // the whole picture would then come out slanted.
    for (std::size_t row = 0; row < kHeight; ++row) {
      std::memcpy(base + row * bytesPerRow, picture_.data() + row * kWidth, kFrameRowBytes);
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    return {true, {}};
  }

 private:
  std::vector<std::uint32_t> picture_;  // kWidth × kHeight, premultiplied BGRA
};

// Paints `picture` scaled to fit the camera's picture at `target`, centred on black, so
// that any picture shows whole.
void paintFitted(cairo_surface_t* picture, unsigned char* target, std::size_t bytesPerRow) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      target, CAIRO_FORMAT_ARGB32, kWidth, kHeight, static_cast<int>(bytesPerRow));
  cairo_t* cairo = cairo_create(surface);
  cairo_set_source_rgb(cairo, 0, 0, 0);
  cairo_paint(cairo);
  const double width = cairo_image_surface_get_width(picture);
  const double height = cairo_image_surface_get_height(picture);
  // The smaller ratio lets both sides fit. If the camera's picture is 1280x720, a 1000x1000
  // picture has ratios 1.28 and 0.72; 0.72 makes it 720x720, with 280 black pixels on the left and
  // on the right.
  const double scale =
      std::min(static_cast<double>(kWidth) / width, static_cast<double>(kHeight) / height);
  // Moved before scaling, so that the offsets count in camera pixels; after the scale they would
  // be scaled as well.
  cairo_translate(cairo, (static_cast<double>(kWidth) - width * scale) / 2,
                  (static_cast<double>(kHeight) - height * scale) / 2);
  cairo_scale(cairo, scale, scale);
  cairo_set_source_surface(cairo, picture, 0, 0);
  cairo_paint(cairo);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
}

// Input of the camera's size is read straight into the camera's buffer, and any other size goes
// through `staging_` and is then fitted. The descriptor is read but not closed here, so it stays
// the caller's.
class RawFrameSource final : public FrameSource {
 public:
  RawFrameSource(int fileDescriptor, std::size_t width, std::size_t height)
      : fd_(fileDescriptor), width_(width), height_(height) {
    if (!fillsTheCamera()) staging_.resize(width * 4 * height);
  }

  Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) override {
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
    std::string problem;
    const std::size_t got = fillsTheCamera() ? readFrame(base, bytesPerRow, problem)
                                             : readFrame(staging_.data(), width_ * 4, problem);
    const std::size_t frameBytes = width_ * 4 * height_;
    // Only a whole frame is painted. After a short read `staging_` still has rows of the frame
    // before, and the two would be mixed.
    if (problem.empty() && got == frameBytes && !fillsTheCamera()) {
      cairo_surface_t* frame = cairo_image_surface_create_for_data(
          staging_.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width_),
          static_cast<int>(height_), static_cast<int>(width_ * 4));
      paintFitted(frame, base, bytesPerRow);
      cairo_surface_destroy(frame);
    }
    // Unlocked ahead of the returns below, so that none of them leaves the buffer locked.
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    if (!problem.empty()) return {false, problem};
    const std::string frameSize = std::to_string(frameBytes) + " bytes for " +
                                  std::to_string(width_) + "x" + std::to_string(height_) + " BGRA";
    if (got == 0 && frameIndex == 0) {
      return {false, "standard input ended before its first frame (" + frameSize +
                         "); nothing was sent"};
    }
    // An empty problem marks the normal end of the input, which HostFeed::run passes on as its own
    // empty result.
    if (got == 0) return {false, {}};
    if (got < frameBytes) {
      return {false, "standard input ended " + std::to_string(got) + " bytes into frame " +
                         std::to_string(frameIndex + 1) + ", of " + frameSize +
                         "; that partial frame was not sent (--size WxH when the input is "
                         "another size)"};
    }
    return {true, {}};
  }

 private:
  bool fillsTheCamera() const { return width_ == kWidth && height_ == kHeight; }

  // Reads one frame's rows into `target`, `rowStride` bytes apart; returns the bytes read,
  // fewer than a frame when the input ended.
  std::size_t readFrame(std::uint8_t* target, std::size_t rowStride, std::string& problem) {
    const std::size_t rowBytes = width_ * 4;
    const std::size_t frameBytes = rowBytes * height_;
    std::size_t got = 0;
    // A read may bring less than was asked for, as pipes often do, so `got` alone tells where to
    // go on. With rows of 400 bytes, got = 1000 means row 2, column 200. Each read stops at its
    // row's end, which leaves the padding between rows untouched.
    while (got < frameBytes) {
      const std::size_t row = got / rowBytes;
      const std::size_t column = got % rowBytes;
      ssize_t count = read(fd_, target + row * rowStride + column, rowBytes - column);
      // A signal that interrupts the read has moved no data, so the same place is tried again.
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        problem = std::string("cannot read standard input: ") + std::strerror(errno);
        break;
      }
      if (count == 0) break;
      got += static_cast<std::size_t>(count);
    }
    return got;
  }

  int fd_;
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint8_t> staging_;  // a frame of another size than the camera's
};

// Cairo expects the whole length or an error, so a file cut short ends in an error status rather
// than a partly read picture.
cairo_status_t readFromFile(void* file, unsigned char* data, unsigned int length) {
  return std::fread(data, 1, length, static_cast<std::FILE*>(file)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_READ_ERROR;
}

}  // namespace

std::unique_ptr<FrameSource> makeTestPatternSource() {
  return std::make_unique<TestPatternSource>();
}

std::unique_ptr<FrameSource> makeRawFrameSource(int fileDescriptor, std::size_t width,
                                                std::size_t height) {
  return std::make_unique<RawFrameSource>(fileDescriptor, width, height);
}

// The file is opened here rather than by cairo so that a failure keeps the system's reason.
std::unique_ptr<FrameSource> makeStillSource(const std::string& pngPath, std::string& problem) {
  std::FILE* file = std::fopen(pngPath.c_str(), "rb");
  if (!file) {
    problem = "cannot read " + pngPath + ": " + std::strerror(errno);
    return nullptr;
  }
  // Cairo has read all it needs when this returns, so the file can be closed at once. A failure
  // comes back as a surface in an error state, not as null, and is still destroyed below.
  cairo_surface_t* png = cairo_image_surface_create_from_png_stream(readFromFile, file);
  std::fclose(file);
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    problem = "cannot read " + pngPath + ": it is not a PNG picture";
    cairo_surface_destroy(png);
    return nullptr;
  }
  std::vector<std::uint32_t> picture(kWidth * kHeight);
  paintFitted(png, reinterpret_cast<unsigned char*>(picture.data()), kFrameRowBytes);
  cairo_surface_destroy(png);
  return std::make_unique<StillSource>(std::move(picture));
}
