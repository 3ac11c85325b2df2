/*
 * Hands out owned colour space objects; releasing null does nothing.
 */
#include "CoreGraphics/CGColorSpace.h"

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
  return make<CGColorSpace>().leakRef();
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space) space->release();
}
