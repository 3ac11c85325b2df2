/*
 * Checks how bitmap contexts are created and what filling through them leaves in memory. Creation
 * is called directly with good and bad arguments, while the drawing tests let Bitmap supply the
 * context and read single pixels back through it. Text position and rectangle width are checked by
 * value, without reading pixels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CoreGraphics/BitmapTesting.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

using bitmap_testing::Bitmap;
using bitmap_testing::Pixel;

// Alpha first in a little-endian 32-bit word puts blue at the lowest address, so a pixel lies in
// memory as B, G, R, A.
constexpr CGBitmapInfo kBGRAPremultiplied =
    kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;

struct ContextCase {
  const char* name;
  bool withMemory;
  std::size_t width;
  std::size_t bitsPerComponent;
  std::size_t bytesPerRow;
  bool withSpace;
  CGBitmapInfo bitmapInfo;
  bool created;
};

class CGBitmapContextCreateTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(CGBitmapContextCreateTest, ServesOnlyPremultipliedBGRA) {
  const ContextCase& c = GetParam();
  std::vector<std::uint8_t> memory(64 * 4 * 8);
  auto space = Ref<CGColorSpace>::adopt(CGColorSpaceCreateDeviceRGB());
  auto context = Ref<CGContext>::adopt(
      CGBitmapContextCreate(c.withMemory ? memory.data() : nullptr, c.width, 4, c.bitsPerComponent,
                            c.bytesPerRow, c.withSpace ? space.get() : nullptr, c.bitmapInfo));
  EXPECT_EQ(static_cast<bool>(context), c.created);
}

// Eight pixels of four bytes need 32 bytes a row: 64 is accepted as padding, 28 holds only seven
// pixels, and 34 is long enough but not a multiple of four. The sixteen-bit case gets 64-byte rows
// so that the depth, not the row length, is what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CGBitmapContextCreateTest,
    ::testing::Values(
        ContextCase{"served", true, 8, 8, 32, true, kBGRAPremultiplied, true},
        ContextCase{"paddedRows", true, 8, 8, 64, true, kBGRAPremultiplied, true},
        ContextCase{"noMemory", false, 8, 8, 32, true, kBGRAPremultiplied, false},
        ContextCase{"zeroWidth", true, 0, 8, 32, true, kBGRAPremultiplied, false},
        ContextCase{"sixteenBits", true, 8, 16, 64, true, kBGRAPremultiplied, false},
        ContextCase{"rowsTooShort", true, 8, 8, 28, true, kBGRAPremultiplied, false},
        ContextCase{"rowsNotWholePixels", true, 8, 8, 34, true, kBGRAPremultiplied, false},
        ContextCase{"noColorSpace", true, 8, 8, 32, false, kBGRAPremultiplied, false},
        ContextCase{"bigEndian", true, 8, 8, 32, true, kCGImageAlphaPremultipliedFirst, false},
        ContextCase{"alphaLast", true, 8, 8, 32, true, 1 | kCGBitmapByteOrder32Little, false}),
    caseName);

// The fault is armed before the Bitmap exists because its construction makes the call that must
// fail. The second Bitmap shows that one failure uses the fault up.
TEST(CGBitmapContextCreateTest, InjectedFailureGivesNoContextOnce) {
  platform_testing::failNextCall("CGBitmapContextCreate");
  Bitmap failed(2, 2);
  EXPECT_EQ(failed.context(), nullptr);
  Bitmap served(2, 2);
  EXPECT_NE(served.context(), nullptr);
}

struct FillColorCase {
  const char* name;
  CGColor::Components color;
  Pixel stored;  // B, G, R, A, premultiplied
};

class CGContextFillColorTest : public ::testing::TestWithParam<FillColorCase> {};

TEST_P(CGContextFillColorTest, StoresPremultipliedBGRA) {
  const FillColorCase& c = GetParam();
  Bitmap bitmap(1, 1);
  auto color =
      Ref<CGColor>::adopt(CGColorCreateGenericRGB(c.color[0], c.color[1], c.color[2], c.color[3]));
  CGContextSetFillColorWithColor(bitmap.context(), color.get());
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 1, 1));
  Pixel p = bitmap.at(0, 0);
  // One step of slack allows for rounding: half alpha is 0.5 × 255 = 127.5, which may land on 127
  // or 128.
  EXPECT_NEAR(p.b, c.stored.b, 1);
  EXPECT_NEAR(p.g, c.stored.g, 1);
  EXPECT_NEAR(p.r, c.stored.r, 1);
  EXPECT_NEAR(p.a, c.stored.a, 1);
}

// OpaqueMix 0.2, 0.4, 0.6 scales to 51, 102, 153 and is listed in reverse as B, G, R. In
// OutOfRangeClamped 1.5 becomes 1, -1 becomes 0 and alpha 2 becomes 1, so plain opaque red is
// stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, CGContextFillColorTest,
    ::testing::Values(FillColorCase{"OpaqueRed", {1, 0, 0, 1}, {0, 0, 255, 255}},
                      FillColorCase{"OpaqueMix", {0.2, 0.4, 0.6, 1}, {153, 102, 51, 255}},
                      FillColorCase{"HalfTransparentBlue", {0, 0, 1, 0.5}, {128, 0, 0, 128}},
                      FillColorCase{"OutOfRangeClamped", {1.5, -1, 0, 2}, {0, 0, 255, 255}}),
    caseName);

TEST(CGContextFillColorTest, NewContextFillsBlack) {
  Bitmap bitmap(1, 1);
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 1, 1));
  EXPECT_EQ(bitmap.at(0, 0), (Pixel{0, 0, 0, 255}));
}

// The test reads a 4 × 3 bitmap, so each case needs three strings of four characters.
struct FillRectCase {
  const char* name;
  CGRect rect;
  std::vector<std::string> rowsFromTop;  // '#' filled, '.' untouched
};

class CGContextFillRectTest : public ::testing::TestWithParam<FillRectCase> {};

TEST_P(CGContextFillRectTest, UserSpaceStartsBottomLeftWithYUp) {
  const FillRectCase& c = GetParam();
  Bitmap bitmap(4, 3);
  CGContextFillRect(bitmap.context(), c.rect);
  for (std::size_t row = 0; row < 3; ++row) {
    std::string seen;
    // Rows are listed from the top but y grows upwards, so row 0 reads y = 2. Full alpha marks a
    // pixel as filled, which relies on the default fill being opaque.
    for (std::size_t x = 0; x < 4; ++x) seen += bitmap.at(x, 2 - row).a == 255 ? '#' : '.';
    EXPECT_EQ(seen, c.rowsFromTop[row]) << "row " << row << " from the top";
  }
}

// NegativeWidth starts at x = 4 and runs back by 2, covering columns 2 and 3 of the bottom two
// rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CGContextFillRectTest,
    ::testing::Values(
        FillRectCase{"BottomRow", CGRectMake(0, 0, 4, 1), {"....", "....", "####"}},
        FillRectCase{"Middle", CGRectMake(1, 1, 2, 2), {".##.", ".##.", "...."}},
        FillRectCase{"TopLeftPixel", CGRectMake(0, 2, 1, 1), {"#...", "....", "...."}},
        FillRectCase{"NegativeWidth", CGRectMake(4, 0, -2, 2), {"....", "..##", "..##"}}),
    caseName);

TEST(CGContextTextPositionTest, StartsAtOriginAndKeepsWhatIsSet) {
  Bitmap bitmap(1, 1);
  CGPoint start = CGContextGetTextPosition(bitmap.context());
  EXPECT_EQ(start.x, 0);
  EXPECT_EQ(start.y, 0);
  CGContextSetTextPosition(bitmap.context(), 12.25, -3.5);
  CGPoint set = CGContextGetTextPosition(bitmap.context());
  EXPECT_EQ(set.x, 12.25);
  EXPECT_EQ(set.y, -3.5);
}

TEST(CGGeometryTest, WidthOfAnyRectangleIsPositive) {
  EXPECT_EQ(CGRectGetWidth(CGRectMake(5, 1, 3.5, 2)), 3.5);
  EXPECT_EQ(CGRectGetWidth(CGRectMake(5, 1, -3.5, 2)), 3.5);
}

}  // namespace
