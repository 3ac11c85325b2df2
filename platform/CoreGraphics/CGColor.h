#pragma once

#include <array>

#include "CoreGraphics/CGGeometry.h"
#include "Foundation/NSObject.h"

// A colour as red, green, blue and alpha, each in [0, 1] and not premultiplied. Generic RGB
// is taken to be device RGB: the components reach the pixels unconverted.
class CGColor final : public NSObject {
 public:
  using Components = std::array<CGFloat, 4>;

  explicit CGColor(const Components& components);
  const Components& components() const { return components_; }

 private:
  Components components_;
};

using CGColorRef = CGColor*;

// Components outside [0, 1] are clamped. The new colour is the caller's to release.
CGColorRef CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGColorRelease(CGColorRef color);
