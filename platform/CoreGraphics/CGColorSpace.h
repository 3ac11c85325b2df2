#pragma once

#include "Foundation/NSObject.h"

// The stand-in has one colour space, device RGB: contexts store its components unchanged.
class CGColorSpace final : public NSObject {
 public:
  CGColorSpace() = default;
};

using CGColorSpaceRef = CGColorSpace*;

// The new colour space is the caller's to release.
CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
void CGColorSpaceRelease(CGColorSpaceRef space);
