/*
 * Draws the placeholder picture at the requested size and writes it as a PNG, without connecting
 * to a camera. The options are checked first, then the picture is made and written; a wrong
 * command line ends with status 2, a failure after that with 1.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "PlaceholderFrame.h"
#include "PngFile.h"

namespace {

const char* kUsage =
    "usage: velmcam placeholder --out FILE.png [--size WxH]\n\n"
    "Writes the picture the camera shows while the host sends nothing.\n\n"
    "  --out FILE.png  where to write the PNG\n"
    "  --size WxH      picture size in pixels (default 1920x1080)\n";

}  // namespace

int runPlaceholderCommand(CommandArguments arguments) {
  std::string out;
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  CommandLine line("placeholder", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) return line.showHelp();
    // Each reader is tried in turn until one takes the argument; what none takes is rejected.
    if (!(line.text("--out", out) || line.size("--size", width, height))) return line.reject();
  }
  if (line.failed()) return 2;
  if (out.empty()) {
    std::fprintf(stderr, "velmcam placeholder: --out FILE.png is required\n\n%s", kUsage);
    return 2;
  }

  // No picture comes back as null, which is reported with the size that was asked for.
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(width, height);
  if (!picture) {
    std::fprintf(stderr, "velmcam placeholder: cannot make a %lldx%lld picture\n", static_cast<long long>(width),
                 static_cast<long long>(height));
    return 1;
  }
  std::string reason;
  if (!writePng(picture.get(), out, reason)) {
    std::fprintf(stderr, "velmcam placeholder: cannot write %s: %s\n", out.c_str(), reason.c_str());
    return 1;
  }
  return 0;
}
