/*
 * Builds a gradient by pairing colour i with location i. The components are copied into the stops,
 * so the gradient needs neither the array nor its colours afterwards.
 */
#include "CoreGraphics/CGGradient.h"

#include "testing/FaultInjection.h"

CGGradientRef CGGradientCreateWithColors(CGColorSpaceRef space, CFArrayRef colors,
                                         const CGFloat* locations) {
  if (platform_testing::takeFault("CGGradientCreateWithColors")) return nullptr;
  // The null tests come first because CFArrayGetCount dereferences the array.
  if (!space || !colors || !locations || CFArrayGetCount(colors) < 2) return nullptr;
  std::vector<CGGradient::Stop> stops;
  for (CFIndex i = 0; i < CFArrayGetCount(colors); ++i) {
    // A CFArray can hold any NSObject, hence the checked cast.
    auto* color = dynamic_cast<CGColor*>(CFArrayGetValueAtIndex(colors, i));
    if (!color) return nullptr;
    stops.push_back({locations[i], color->components()});
  }
  return make<CGGradient>(std::move(stops)).leakRef();
}

void CGGradientRelease(CGGradientRef gradient) {
  if (gradient) gradient->release();
}
