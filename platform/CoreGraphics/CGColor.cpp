/*
 * Creates and releases colours, clamping each component on construction: 1.5 is stored as 1 and
 * -0.2 as 0.
 */
#include "CoreGraphics/CGColor.h"

#include <algorithm>

CGColor::CGColor(const Components& components) : components_(components) {
  for (CGFloat& component : components_) component = std::clamp(component, 0.0, 1.0);
}

CGColorRef CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  return make<CGColor>(CGColor::Components{red, green, blue, alpha}).leakRef();
}

void CGColorRelease(CGColorRef color) {
  // Null is ignored here, whereas CFRelease dereferences its argument.
  if (color) color->release();
}
