#pragma once

#include <cmath>

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
};

struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

inline constexpr CGPoint CGPointMake(CGFloat x, CGFloat y) {
  return {x, y};
}
inline constexpr CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return {{x, y}, {width, height}};
}

// A rectangle may have a negative size, extending left of its origin; its width is positive.
inline CGFloat CGRectGetWidth(CGRect rect) {
  return std::abs(rect.size.width);
}
