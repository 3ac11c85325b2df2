/*
 * Carries out CoreGraphics drawing through cairo, into memory that the caller supplies.
 * CGBitmapContextCreate checks the pixel layout, wraps the buffer in a cairo surface and flips the
 * y axis once, so the drawing functions can pass coordinates on unchanged. The fill colour is kept
 * in the CGContext because a gradient replaces cairo's source; each fill therefore sets its colour
 * again. A null context makes the drawing and state functions do nothing.
 */
#include "CoreGraphics/CGContext.h"

#include <bit>
#include <climits>

#include "testing/FaultInjection.h"

// cairo's ARGB32 is a native-endian 32-bit word, which is B, G, R, A in memory only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr CGBitmapInfo kServedBitmapInfo =
    kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;

}  // namespace

CGContext::CGContext(cairo_surface_t* surface, cairo_t* cairo) : surface_(surface), cairo_(cairo) {}

// Drops the references taken over by the constructor. The pixel buffer is left alone, since cairo
// does not own memory passed to it this way.
CGContext::~CGContext() {
  cairo_destroy(cairo_);
  cairo_surface_destroy(surface_);
}

CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height,
                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                   CGColorSpaceRef space, CGBitmapInfo bitmapInfo) {
  if (platform_testing::takeFault("CGBitmapContextCreate")) return nullptr;
  if (!data || !space || bitsPerComponent != 8 || bitmapInfo != kServedBitmapInfo) return nullptr;
  // cairo takes the sizes and the stride as int, so all are bounded before the casts below.
  // Capping width at INT_MAX / 4 = 536870911 also keeps width * 4 from overflowing; a width of 100
  // needs rows of at least 400 bytes.
  if (width == 0 || height == 0 || width > INT_MAX / kBytesPerPixel || height > INT_MAX ||
      bytesPerRow < width * kBytesPerPixel || bytesPerRow % kBytesPerPixel != 0 ||
      bytesPerRow > INT_MAX) {
    return nullptr;
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(data), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
      static_cast<int>(height), static_cast<int>(bytesPerRow));
  // cairo reports failure through an object's status, not by returning null, and even a failed
  // object has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cairo = cairo_create(surface);
  if (cairo_status(cairo) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cairo);
    // cairo_create took its own reference to the surface, so this one must be dropped separately.
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Bottom-left origin, y up.
  cairo_translate(cairo, 0, static_cast<double>(height));
  // Coming after the translation, this maps user y to height - y: in a bitmap 100 pixels high, y =
  // 0 lands on the bottom edge at 100. In the opposite order y would map to -(y + height), outside
  // the bitmap.
  cairo_scale(cairo, 1, -1);
  // Text as the platform sets it: anti-aliased outlines at their unhinted positions.
  cairo_font_options_t* fontOptions = cairo_font_options_create();
  cairo_font_options_set_antialias(fontOptions, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fontOptions, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(fontOptions, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cairo, fontOptions);
  cairo_font_options_destroy(fontOptions);
  return make<CGContext>(surface, cairo).leakRef();
}

void CGContextRelease(CGContextRef context) {
  if (context) context->release();
}

void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color) {
  if (context && color) context->fillColor_ = color->components();
}

void CGContextFillRect(CGContextRef context, CGRect rect) {
  if (!context) return;
  cairo_t* cairo = context->cairo();
  const CGColor::Components& color = context->fillColor_;
  cairo_set_source_rgba(cairo, color[0], color[1], color[2], color[3]);
  cairo_rectangle(cairo, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_fill(cairo);
}

void CGContextDrawRadialGradient(CGContextRef context, CGGradientRef gradient, CGPoint startCenter,
                                 CGFloat startRadius, CGPoint endCenter, CGFloat endRadius,
                                 CGGradientDrawingOptions options) {
  if (!context || !gradient || options != 0) return;
  cairo_pattern_t* pattern = cairo_pattern_create_radial(startCenter.x, startCenter.y, startRadius,
                                                         endCenter.x, endCenter.y, endRadius);
  for (const CGGradient::Stop& stop : gradient->stops()) {
    cairo_pattern_add_color_stop_rgba(pattern, stop.location, stop.color[0], stop.color[1],
                                      stop.color[2], stop.color[3]);
  }
  // Without extension the pattern is transparent outside the gradient's circles, so painting the
  // whole surface below leaves those pixels as they were.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  cairo_t* cairo = context->cairo();
  cairo_set_source(cairo, pattern);
  cairo_paint(cairo);
  // cairo_set_source holds its own reference, so the pattern lives on until another source
  // replaces it.
  cairo_pattern_destroy(pattern);
}

void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y) {
  if (context) context->textPosition_ = {x, y};
}

CGPoint CGContextGetTextPosition(CGContextRef context) {
  return context ? context->textPosition_ : CGPoint{};
}
