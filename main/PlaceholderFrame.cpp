/*
 * Paints a still picture straight into the memory of a Core Video pixel buffer. pixelBuffer looks
 * in the cache first, otherwise creates a buffer, has draw paint it and stores it only after that
 * succeeded. draw wraps a bitmap context around the buffer's own bytes, so no copy follows, and
 * lays background, glow and text over one another in that order. Text sizes, positions and the
 * glow's radius are fractions of the frame, so the layout scales with it.
 */
#include "PlaceholderFrame.h"

#include <algorithm>
#include <string>

#include "CoreFoundation/CFArray.h"
#include "CoreGraphics/CoreGraphics.h"
#include "CoreText/CoreText.h"

namespace {

constexpr CGFloat kGlowLocations[] = {0.0, 1.0};

struct TextLine {
  const char* text;
  const char* fontName;
  // Font size as a fraction of the frame height: 0.085 at 1080 rows gives 91.8 points.
  CGFloat fontSizeToHeight;
  CGColor::Components color;
};

constexpr TextLine kTitle{"Velm Editor", "Helvetica-Bold", 0.085, {0.93, 0.94, 0.96, 1}};
constexpr TextLine kStatus{
    "Waiting for the program output", "Helvetica", 0.033, {0.58, 0.62, 0.7, 1}};

// The empty dictionary under the IOSurface key is enough to request IOSurface backing, which lets
// a frame be shared between processes without copying its pixels.
Ref<NSDictionary> pixelBufferAttributes(std::int64_t width, std::int64_t height) {
  return make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferIOSurfacePropertiesKey), make<NSDictionary>()},
      {std::string(kCVPixelBufferPixelFormatTypeKey),
       NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
      {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(width)},
      {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithLongLong(height)},
  });
}

Ref<CGContext> createBitmapContext(CVPixelBufferRef buffer, void* baseAddress, std::int64_t width,
                                   std::int64_t height) {
  auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
  // The row stride comes from the buffer because rows may be padded beyond width * 4 bytes, 7680
  // at 1920 pixels. Alpha first in a little-endian 32-bit word puts the bytes in memory as B, G,
  // R, A, matching the buffer's pixel format; another combination would swap the channels.
  return Ref<CGContext>::adopt(CGBitmapContextCreate(
      baseAddress, static_cast<std::size_t>(width), static_cast<std::size_t>(height), 8,
      CVPixelBufferGetBytesPerRow(buffer), space.get(),
      kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little));
}

// The glow fades from a dim blue into the background colour, transparent.
Ref<CGGradient> createGlow() {
  auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
  auto inner = Ref<CGColor>::adopt(CGColorCreateGenericRGB(0.13, 0.16, 0.24, 1));
  // Same red, green and blue as the background fill in draw, so the glow ends without a visible
  // rim.
  auto outer = Ref<CGColor>::adopt(CGColorCreateGenericRGB(0.043, 0.051, 0.067, 0));
  NSObject* colors[] = {inner.get(), outer.get()};
  auto array = Ref<CFArray>::adopt(CFArrayCreate(kCFAllocatorDefault, colors, 2));
  return Ref<CGGradient>::adopt(
      CGGradientCreateWithColors(space.get(), array.get(), kGlowLocations));
}

// Centred on x = `centerX` with its baseline at y = `baseline`.
void drawTextLine(CGContextRef context, const TextLine& line, CGFloat height, CGFloat centerX,
                  CGFloat baseline) {
  const CGColor::Components& c = line.color;
  auto color = Ref<CGColor>::adopt(CGColorCreateGenericRGB(c[0], c[1], c[2], c[3]));
  auto fontName = make<NSString>(line.fontName);
  auto font = Ref<CTFont>::adopt(
      CTFontCreateWithName(fontName.get(), line.fontSizeToHeight * height, nullptr));
  auto string =
      make<NSAttributedString>(line.text, make<NSDictionary>(NSDictionary::Storage{
                                              {std::string(kCTFontAttributeName), font},
                                              {std::string(kCTForegroundColorAttributeName), color},
                                          }));
  auto shaped = Ref<CTLine>::adopt(CTLineCreateWithAttributedString(string.get()));
  // Without a font there is no line to draw.
  if (!shaped) return;
  CGFloat width = CGRectGetWidth(CTLineGetBoundsWithOptions(shaped.get(), 0));
  CGContextSetTextPosition(context, centerX - width * 0.5, baseline);
  CTLineDraw(shaped.get(), context);
}

}  // namespace

Ref<CVPixelBuffer> PlaceholderFrame::pixelBuffer(std::int64_t width, std::int64_t height) {
  if (cached && static_cast<std::int64_t>(CVPixelBufferGetWidth(cached.get())) == width &&
      static_cast<std::int64_t>(CVPixelBufferGetHeight(cached.get())) == height) {
    return cached;
  }
  Ref<NSDictionary> attributes = pixelBufferAttributes(width, height);
  CVPixelBufferRef created = nullptr;
  CVReturn status = CVPixelBufferCreate(kCFAllocatorDefault, static_cast<std::size_t>(width),
                                        static_cast<std::size_t>(height), kCVPixelFormatType_32BGRA,
                                        attributes.get(), &created);
  // Adopted before the status is checked, so the early returns release whatever was created.
  auto buffer = Ref<CVPixelBuffer>::adopt(created);
  if (status != kCVReturnSuccess || !buffer) return nullptr;
  // An undrawn buffer is not cached: the size never changes, so it would be shown for good.
  if (!draw(buffer.get(), width, height)) return nullptr;
  // Replaces a picture of another size; after a failure the earlier one stays cached.
  cached = buffer;
  return buffer;
}

// Success means the context existed and the background was filled; a missing glow or text line
// does not turn the result false.
bool PlaceholderFrame::draw(CVPixelBufferRef into, std::int64_t width, std::int64_t height) {
  bool drawn = false;
  // The base address is valid only between lock and unlock, and both calls must pass the same
  // flags; 0 means the memory will be written.
  CVPixelBufferLockBaseAddress(into, 0);
  if (void* baseAddress = CVPixelBufferGetBaseAddress(into)) {
    if (Ref<CGContext> context = createBitmapContext(into, baseAddress, width, height)) {
      auto W = static_cast<CGFloat>(width);
      auto H = static_cast<CGFloat>(height);
      CGContextSetFillColorWithColor(
          context.get(),
          Ref<CGColor>::adopt(CGColorCreateGenericRGB(0.043, 0.051, 0.067, 1)).get());
      CGContextFillRect(context.get(), CGRectMake(0, 0, W, H));

      CGFloat cx = W * 0.5;
      CGFloat cy = 0.5 * H;
      if (Ref<CGGradient> glow = createGlow()) {
        // With no extend options nothing is painted past the outer circle. At 1920 x 1080 its
        // radius is 1056, while the corners lie about 1101 from the centre and keep the plain
        // background.
        CGContextDrawRadialGradient(context.get(), glow.get(), CGPointMake(cx, cy), 0,
                                    CGPointMake(cx, cy), std::max(W, H) * 0.55, 0);
      }
      drawTextLine(context.get(), kTitle, H, cx, cy);
      // The origin is at the bottom left, so a smaller y is lower: at 1080 rows this baseline is
      // at 432, below the title's at 540.
      drawTextLine(context.get(), kStatus, H, cx, 0.4 * H);
      drawn = true;
    }  // the context goes before the base address is unlocked
  }
  CVPixelBufferUnlockBaseAddress(into, 0);
  return drawn;
}
