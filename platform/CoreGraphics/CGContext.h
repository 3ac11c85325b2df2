#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

#include "CoreGraphics/CGColor.h"
#include "CoreGraphics/CGColorSpace.h"
#include "CoreGraphics/CGGeometry.h"
#include "CoreGraphics/CGGradient.h"

using CGBitmapInfo = std::uint32_t;
inline constexpr CGBitmapInfo kCGImageAlphaPremultipliedFirst = 2;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2 << 12;

using CGGradientDrawingOptions = std::uint32_t;

// A drawing destination over cairo. User space has one unit per pixel, its origin at the
// bottom-left corner and y growing upwards; cairo's y-down space is flipped to get there.
class CGContext final : public NSObject {
 public:
  // Takes over both cairo objects.
  CGContext(cairo_surface_t* surface, cairo_t* cairo);
  ~CGContext() override;

  // The raw handle, for the text layer that draws glyphs through cairo.
  cairo_t* cairo() const { return cairo_; }

  // Drawing state is read and written only through the CGContext functions.
  friend void CGContextSetFillColorWithColor(CGContext* context, CGColor* color);
  friend void CGContextFillRect(CGContext* context, CGRect rect);
  friend void CGContextSetTextPosition(CGContext* context, CGFloat x, CGFloat y);
  friend CGPoint CGContextGetTextPosition(CGContext* context);

 private:
  cairo_surface_t* surface_;
  cairo_t* cairo_;
  CGColor::Components fillColor_{0, 0, 0, 1};
  CGPoint textPosition_;
};

using CGContextRef = CGContext*;

// A context that draws into `data`, which the caller keeps alive while the context exists.
// Only what this system draws is served: 8 bits per component in device RGB with bitmap
// info kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little (B, G, R, A in memory,
// premultiplied), rows of at least 4 × width bytes, each a multiple of 4. Anything else
// gives an absent context. The new context is the caller's to release.
CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height,
                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                   CGColorSpaceRef space, CGBitmapInfo bitmapInfo);
void CGContextRelease(CGContextRef context);

void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color);
void CGContextFillRect(CGContextRef context, CGRect rect);

// Only options 0 are served: nothing is painted inside the start circle or beyond the end
// circle. Other options paint nothing.
void CGContextDrawRadialGradient(CGContextRef context, CGGradientRef gradient, CGPoint startCenter,
                                 CGFloat startRadius, CGPoint endCenter, CGFloat endRadius,
                                 CGGradientDrawingOptions options);

void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y);
CGPoint CGContextGetTextPosition(CGContextRef context);
