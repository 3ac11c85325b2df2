#include <cairo.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "Commands.h"
#include "PlaceholderFrame.h"

namespace {

constexpr std::int64_t kDefaultWidth = 1920;
constexpr std::int64_t kDefaultHeight = 1080;

void printPlaceholderUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: velmcam placeholder --out FILE.png [--size WxH]\n\n"
               "Writes the picture the camera shows while the host sends nothing.\n\n"
               "  --out FILE.png  where to write the PNG\n"
               "  --size WxH      picture size in pixels (default %lldx%lld)\n",
               static_cast<long long>(kDefaultWidth), static_cast<long long>(kDefaultHeight));
}

std::optional<std::int64_t> parsePositive(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

struct Size {
  std::int64_t width;
  std::int64_t height;
};

std::optional<Size> parseSize(std::string_view text) {
  std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> width = parsePositive(text.substr(0, x));
  std::optional<std::int64_t> height = parsePositive(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return Size{*width, *height};
}

int usageError(const char* message, std::string_view detail) {
  std::fprintf(stderr, "velmcam placeholder: %s%.*s\n\n", message, static_cast<int>(detail.size()),
               detail.data());
  printPlaceholderUsage(stderr);
  return 2;
}

// cairo's ARGB32 is the buffer's B, G, R, A premultiplied, so the pixels go out as they are.
bool writePng(CVPixelBufferRef buffer, const std::string& path) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer)), CAIRO_FORMAT_ARGB32,
      static_cast<int>(CVPixelBufferGetWidth(buffer)),
      static_cast<int>(CVPixelBufferGetHeight(buffer)),
      static_cast<int>(CVPixelBufferGetBytesPerRow(buffer)));
  bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                 cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return written;
}

}  // namespace

int runPlaceholderCommand(CommandArguments arguments) {
  std::optional<std::string> out;
  Size size{kDefaultWidth, kDefaultHeight};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      printPlaceholderUsage(stdout);
      return 0;
    }
    if (argument != "--out" && argument != "--size") return usageError("unknown option ", argument);
    if (i + 1 == arguments.size()) return usageError("missing value after ", argument);
    std::string_view value = arguments[++i];
    if (argument == "--out") {
      out = std::string(value);
    } else if (std::optional<Size> parsed = parseSize(value)) {
      size = *parsed;
    } else {
      return usageError("--size wants WIDTHxHEIGHT in whole pixels, not ", value);
    }
  }
  if (!out) return usageError("--out FILE.png is required", "");

  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(size.width, size.height);
  if (!picture) {
    std::fprintf(stderr, "velmcam placeholder: cannot make a %lldx%lld picture\n",
                 static_cast<long long>(size.width), static_cast<long long>(size.height));
    return 1;
  }
  if (!writePng(picture.get(), *out)) {
    std::fprintf(stderr, "velmcam placeholder: cannot write %s\n", out->c_str());
    return 1;
  }
  return 0;
}
