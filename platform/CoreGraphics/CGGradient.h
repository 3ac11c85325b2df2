#pragma once

#include <vector>

#include "CoreFoundation/CFArray.h"
#include "CoreGraphics/CGColor.h"
#include "CoreGraphics/CGColorSpace.h"

class CGGradient final : public NSObject {
 public:
  struct Stop {
    CGFloat location;
    CGColor::Components color;
  };

  explicit CGGradient(std::vector<Stop> stops) : stops_(std::move(stops)) {}
  const std::vector<Stop>& stops() const { return stops_; }

 private:
  std::vector<Stop> stops_;
};

using CGGradientRef = CGGradient*;

// `colors` holds CGColor objects and `locations` one location in [0, 1] for each of them.
// Absent when an argument is missing, fewer than two colours are given or an element is
// not a colour. The new gradient is the caller's to release.
CGGradientRef CGGradientCreateWithColors(CGColorSpaceRef space, CFArrayRef colors,
                                         const CGFloat* locations);
void CGGradientRelease(CGGradientRef gradient);
