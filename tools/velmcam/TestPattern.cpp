/*
 * Paints one test frame directly into a pixel buffer's memory with CoreGraphics and CoreText. No
 * state is kept between calls: the picture follows from the frame index and the buffer's size
 * alone. Drawing goes from back to front, with background, bars, marker, counter plate and then
 * text, so reordering the steps would hide some of them.
 */
#include "TestPattern.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "CoreGraphics/CoreGraphics.h"
#include "CoreText/CoreText.h"

namespace {

struct Colour {
  CGFloat red, green, blue;
};

// The classic bars, which make a colour mix-up obvious.
constexpr std::array<Colour, 7> kBars{{{0.75, 0.75, 0.75},
                                       {0.75, 0.75, 0.0},
                                       {0.0, 0.75, 0.75},
                                       {0.0, 0.75, 0.0},
                                       {0.75, 0.0, 0.75},
                                       {0.75, 0.0, 0.0},
                                       {0.0, 0.0, 0.75}}};
// Pixels the bars move per frame.
constexpr CGFloat kScrollPerFrame = 8;

void fill(CGContextRef context, CGRect rect, CGFloat red, CGFloat green, CGFloat blue) {
  CGColorRef colour = CGColorCreateGenericRGB(red, green, blue, 1);
  CGContextSetFillColorWithColor(context, colour);
  // The context holds its own reference to the fill colour, so this one can be released before the
  // fill.
  CGColorRelease(colour);
  CGContextFillRect(context, rect);
}

void drawCentredText(CGContextRef context, const std::string& text, const char* fontName, CGFloat size,
                     CGFloat centreX, CGFloat baseline) {
  auto name = make<NSString>(fontName);
  // Create functions return a reference the caller owns; adopting it avoids a second retain, which
  // would leak the font on every call.
  Ref<CTFont> font = Ref<CTFont>::adopt(CTFontCreateWithName(name.get(), size, nullptr));
  Ref<CGColor> white = Ref<CGColor>::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
  auto attributes = make<NSDictionary>(NSDictionary::Storage{{std::string(kCTFontAttributeName), font},
                                                             {std::string(kCTForegroundColorAttributeName), white}});
  auto string = make<NSAttributedString>(text, attributes);
  Ref<CTLine> line = Ref<CTLine>::adopt(CTLineCreateWithAttributedString(string.get()));
  if (!line) return;
  CGFloat width = CGRectGetWidth(CTLineGetBoundsWithOptions(line.get(), 0));
  CGContextSetTextPosition(context, centreX - width * 0.5, baseline);
  CTLineDraw(line.get(), context);
}

}  // namespace

void drawTestPattern(std::uint64_t frameIndex, CVPixelBuffer* buffer) {
  const std::size_t width = CVPixelBufferGetWidth(buffer);
  const std::size_t height = CVPixelBufferGetHeight(buffer);
  // The base address is valid only while the buffer is locked, so the lock spans all the drawing,
  // and the unlock also runs when no context could be made.
  CVPixelBufferLockBaseAddress(buffer, 0);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  // Alpha first in little-endian 32-bit words puts the bytes in memory as B, G, R, A, so the
  // buffer has to use that layout.
  CGContextRef context =
      CGBitmapContextCreate(CVPixelBufferGetBaseAddress(buffer), width, height, 8, CVPixelBufferGetBytesPerRow(buffer),
                            space, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
  CGColorSpaceRelease(space);
  if (context) {
    const auto W = static_cast<CGFloat>(width);
    const auto H = static_cast<CGFloat>(height);
    const CGFloat barWidth = W / static_cast<CGFloat>(kBars.size());
    const CGFloat offset = static_cast<CGFloat>(frameIndex) * kScrollPerFrame;
    fill(context, CGRectMake(0, 0, W, H), 0.05, 0.05, 0.05);
    // Bars fill the upper two thirds and scroll to the right, wrapping around.
    for (std::size_t i = 0; i < kBars.size(); ++i) {
      // At width 1280, bar 0 in frame 150 starts at 1200 and runs off the right edge; its copy at
      // -80 fills in the left edge.
      CGFloat x = std::fmod(static_cast<CGFloat>(i) * barWidth + offset, W);
      const Colour& colour = kBars[i];
      for (CGFloat left : {x, x - W}) {
        fill(context, CGRectMake(left, H / 3, barWidth, H * 2 / 3), colour.red, colour.green, colour.blue);
      }
    }
    // A marker sweeps along the bottom band, one full pass every 120 frames.
    CGFloat sweep = static_cast<CGFloat>(frameIndex % 120) / 120.0 * (W - H / 12);
    // The travel is shortened by the marker's own width to keep it inside the picture: at 1280x720
    // it is 60 wide and reaches 610 in frame 60.
    fill(context, CGRectMake(sweep, H / 24, H / 12, H / 12), 1.0, 0.55, 0.0);
    char counter[32];
    std::snprintf(counter, sizeof counter, "Frame %04llu", static_cast<unsigned long long>(frameIndex));
    // The black plate covers the moving bars so that the white counter stays readable.
    fill(context, CGRectMake(W * 0.3, H * 0.52, W * 0.4, H * 0.16), 0.0, 0.0, 0.0);
    drawCentredText(context, counter, "Helvetica-Bold", H * 0.1, W * 0.5, H * 0.56);
    drawCentredText(context, "Velm Editor test pattern", "Helvetica", H * 0.04, W * 0.5, H * 0.2);
    CGContextRelease(context);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}
