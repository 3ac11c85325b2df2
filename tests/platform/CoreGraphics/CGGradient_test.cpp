/*
 * Checks two-colour gradients in two ways: the stops kept at creation, and the pixels a radial
 * draw leaves in a bitmap. redToBlue builds the gradient for the tests, and the drawing test works
 * out the expected mix from where the probe lies between the two radii.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Foundation/NSValue.h"
#include "platform/CoreGraphics/BitmapTesting.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

using bitmap_testing::Bitmap;
using bitmap_testing::Pixel;

constexpr CGFloat kEnds[] = {0.0, 1.0};

// The Refs own the colours and the array until the gradient has been made and release them on
// return. A refused creation comes back as an empty Ref, which the failure tests look for.
Ref<CGGradient> redToBlue(const CGFloat* locations = kEnds) {
  auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
  auto red = Ref<CGColor>::adopt(CGColorCreateGenericRGB(1, 0, 0, 1));
  auto blue = Ref<CGColor>::adopt(CGColorCreateGenericRGB(0, 0, 1, 1));
  NSObject* colors[] = {red.get(), blue.get()};
  auto array = Ref<CFArray>::adopt(CFArrayCreate(kCFAllocatorDefault, colors, 2));
  return Ref<CGGradient>::adopt(CGGradientCreateWithColors(space.get(), array.get(), locations));
}

TEST(CGGradientCreateWithColorsTest, KeepsEachColorAtItsLocation) {
  // Neither location is an end of the range, so stops placed at 0 and 1 by default would be
  // noticed.
  constexpr CGFloat locations[] = {0.25, 0.75};
  Ref<CGGradient> gradient = redToBlue(locations);
  ASSERT_TRUE(gradient);
  ASSERT_EQ(gradient->stops().size(), 2u);
  EXPECT_EQ(gradient->stops()[0].location, 0.25);
  EXPECT_EQ(gradient->stops()[0].color, (CGColor::Components{1, 0, 0, 1}));
  EXPECT_EQ(gradient->stops()[1].location, 0.75);
  EXPECT_EQ(gradient->stops()[1].color, (CGColor::Components{0, 0, 1, 1}));
}

// Each call has one thing wrong: too few colours, an element that is not a colour, or no
// locations.
TEST(CGGradientCreateWithColorsTest, RefusesWhatIsNotTwoOrMoreColors) {
  auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
  auto red = Ref<CGColor>::adopt(CGColorCreateGenericRGB(1, 0, 0, 1));
  auto text = make<NSString>("red");
  NSObject* oneColor[] = {red.get()};
  NSObject* notAColor[] = {red.get(), text.get()};
  auto one = Ref<CFArray>::adopt(CFArrayCreate(kCFAllocatorDefault, oneColor, 1));
  auto mixed = Ref<CFArray>::adopt(CFArrayCreate(kCFAllocatorDefault, notAColor, 2));
  EXPECT_EQ(CGGradientCreateWithColors(space.get(), one.get(), kEnds), nullptr);
  EXPECT_EQ(CGGradientCreateWithColors(space.get(), mixed.get(), kEnds), nullptr);
  EXPECT_EQ(redToBlue(nullptr), nullptr);
}

TEST(CGGradientCreateWithColorsTest, InjectedFailureGivesNoGradientOnce) {
  platform_testing::failNextCall("CGGradientCreateWithColors");
  EXPECT_FALSE(redToBlue());
  EXPECT_TRUE(redToBlue());
}

// A 41 × 41 picture with both circles centred on pixel (20, 20); probes go right from it.
struct RadialCase {
  const char* name;
  CGFloat startRadius;
  CGFloat endRadius;
  int distance;
  bool painted;
};

class CGContextDrawRadialGradientTest : public ::testing::TestWithParam<RadialCase> {};

TEST_P(CGContextDrawRadialGradientTest, PaintsOnlyBetweenTheCircles) {
  const RadialCase& c = GetParam();
  Bitmap bitmap(41, 41);
  Ref<CGGradient> gradient = redToBlue();
  // 20.5 is the middle of pixel 20, which puts the middle of pixel 20 + d exactly d away from the
  // centre.
  CGContextDrawRadialGradient(bitmap.context(), gradient.get(), CGPointMake(20.5, 20.5),
                              c.startRadius, CGPointMake(20.5, 20.5), c.endRadius, 0);
  Pixel p = bitmap.at(static_cast<std::size_t>(20 + c.distance), 20);
  if (!c.painted) {
    EXPECT_EQ(p, (Pixel{0, 0, 0, 0}));
    return;
  }
  // With radii 6 and 16, a probe at 11 gives t = (11 - 6) / 10 = 0.5, so red and blue are both
  // expected near 127.5.
  double t = (c.distance - c.startRadius) / (c.endRadius - c.startRadius);
  EXPECT_EQ(p.a, 255);
  EXPECT_NEAR(p.r, 255 * (1 - t), 8);
  EXPECT_NEAR(p.b, 255 * t, 8);
  EXPECT_EQ(p.g, 0);
}

// Probes near the outer circle sit one pixel inside or outside it, at 9 and 11 for radius 10, so
// no case depends on how the edge itself is drawn.
INSTANTIATE_TEST_SUITE_P(Cases, CGContextDrawRadialGradientTest,
                         ::testing::Values(RadialCase{"Centre", 0, 10, 0, true},
                                           RadialCase{"Halfway", 0, 10, 5, true},
                                           RadialCase{"InsideEnd", 0, 10, 9, true},
                                           RadialCase{"JustBeyondEnd", 0, 10, 11, false},
                                           RadialCase{"FarBeyondEnd", 0, 10, 19, false},
                                           RadialCase{"InsideStartCircle", 6, 16, 3, false},
                                           RadialCase{"BetweenCircles", 6, 16, 11, true}),
                         caseName);

// With options of 0 the centre pixel would be painted, as the Centre case shows, so a blank one
// here means the options made the draw do nothing.
TEST(CGContextDrawRadialGradientTest, OtherOptionsPaintNothing) {
  Bitmap bitmap(9, 9);
  Ref<CGGradient> gradient = redToBlue();
  CGContextDrawRadialGradient(bitmap.context(), gradient.get(), CGPointMake(4.5, 4.5), 0,
                              CGPointMake(4.5, 4.5), 4, 1);
  EXPECT_EQ(bitmap.at(4, 4), (Pixel{0, 0, 0, 0}));
}

}  // namespace
