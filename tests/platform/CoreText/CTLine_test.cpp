/*
 * Draws short strings into small bitmaps and judges the result by the pixels: where the ink lies,
 * how much a row holds and what color it has. A string becomes a line, the line is drawn at a text
 * position, and the ink is reduced to a bounding box that the tests compare with the baseline and
 * the cap height. The last tests leave drawing aside and check line creation without a font and
 * the typographic bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CoreText/CoreText.h"
#include "platform/CoreGraphics/BitmapTesting.h"
#include "support/CaseName.h"

namespace {

using bitmap_testing::Bitmap;
using bitmap_testing::Pixel;

constexpr CGFloat kSize = 100;
// Helvetica's cap height is 0.718 of the size; its metric twins come close.
constexpr CGFloat kCapHeight = 0.718 * kSize;

// Leaves an attribute out altogether when it is not wanted, so a test can tell a missing font or
// color from a given one.
Ref<NSAttributedString> attributed(const char* text, bool withFont,
                                   const CGColor::Components* color) {
  NSDictionary::Storage attributes;
  if (withFont) {
    auto name = make<NSString>("Helvetica");
    attributes[std::string(kCTFontAttributeName)] =
        Ref<CTFont>::adopt(CTFontCreateWithName(name.get(), kSize, nullptr));
  }
  if (color) {
    const CGColor::Components& c = *color;
    attributes[std::string(kCTForegroundColorAttributeName)] =
        Ref<CGColor>::adopt(CGColorCreateGenericRGB(c[0], c[1], c[2], c[3]));
  }
  return make<NSAttributedString>(text, make<NSDictionary>(std::move(attributes)));
}

Ref<CTLine> lineOf(const char* text, const CGColor::Components* color = nullptr) {
  return Ref<CTLine>::adopt(CTLineCreateWithAttributedString(attributed(text, true, color).get()));
}

// The smallest user-space box holding every pixel with any coverage.
struct InkBox {
  std::size_t left, right, bottom, top;  // pixel edges: right and top exclusive
  // An inked pixel at x raises right to at least x + 1, so zero can only mean that no pixel was
  // found.
  bool empty() const { return right == 0; }
};

InkBox inkOf(const Bitmap& bitmap) {
  // Starts inside out, with the low edges at their maximum and the high edges at zero, so the
  // first inked pixel sets all four.
  InkBox box{bitmap.width(), 0, bitmap.height(), 0};
  for (std::size_t y = 0; y < bitmap.height(); ++y) {
    for (std::size_t x = 0; x < bitmap.width(); ++x) {
      if (bitmap.at(x, y).a == 0) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::min(box.bottom, y);
      box.top = std::max(box.top, y + 1);
    }
  }
  return box;
}

std::size_t inkedInRow(const Bitmap& bitmap, std::size_t y) {
  std::size_t count = 0;
  // Counts only full coverage, which makes it meaningful for opaque ink alone; soft edge pixels
  // are left out.
  for (std::size_t x = 0; x < bitmap.width(); ++x) count += bitmap.at(x, y).a == 255;
  return count;
}

// Measures the whole bitmap, not just this string, so each call needs a bitmap without earlier
// ink.
InkBox drawAt(const char* text, CGFloat x, CGFloat y, const Bitmap& bitmap,
              const CGColor::Components* color = nullptr) {
  Ref<CTLine> line = lineOf(text, color);
  CGContextSetTextPosition(bitmap.context(), x, y);
  CTLineDraw(line.get(), bitmap.context());
  return inkOf(bitmap);
}

TEST(CTLineDrawTest, StandsUprightOnTheBaselineAtTheTextPosition) {
  Bitmap bitmap(200, 160);
  InkBox ink = drawAt("T", 20, 30, bitmap);
  ASSERT_FALSE(ink.empty());
  // The foot of a T is flat and sits on the baseline, so this edge can be exact while the others
  // get a tolerance for the font and its side bearing.
  EXPECT_EQ(ink.bottom, 30u);
  EXPECT_NEAR(static_cast<double>(ink.top), 30 + kCapHeight, 2.0);
  EXPECT_NEAR(static_cast<double>(ink.left), 20, 3.0);
  // Upright: the T's bar is at the top, its stem below.
  EXPECT_GT(inkedInRow(bitmap, ink.top - 3), 3 * inkedInRow(bitmap, ink.bottom + 3));
}

TEST(CTLineDrawTest, MovesWithTheTextPosition) {
  Bitmap first(200, 160);
  Bitmap moved(200, 160);
  InkBox a = drawAt("Hg", 20, 40, first);
  InkBox b = drawAt("Hg", 57, 71, moved);
  // The shift is 57 - 20 = 37 across and 71 - 40 = 31 up. Whole-pixel moves leave the edge
  // softening unchanged, so the boxes can be compared exactly.
  EXPECT_EQ(b.left - a.left, 37u);
  EXPECT_EQ(b.right - a.right, 37u);
  EXPECT_EQ(b.bottom - a.bottom, 31u);
  EXPECT_EQ(b.top - a.top, 31u);
  // The g's descender reaches below the baseline.
  EXPECT_LT(a.bottom, 40u);
}

struct ColorCase {
  const char* name;
  bool withColor;
  CGColor::Components color;
  Pixel solid;
};

class CTLineDrawColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(CTLineDrawColorTest, InksInTheStringsColorWithSoftEdges) {
  const ColorCase& c = GetParam();
  Bitmap bitmap(120, 120);
  InkBox ink = drawAt("T", 10, 10, bitmap, c.withColor ? &c.color : nullptr);
  ASSERT_FALSE(ink.empty());
  // The middle of the stem is fully covered.
  Pixel stem = bitmap.at((ink.left + ink.right) / 2, (ink.bottom + ink.top) / 3);
  // With ink from about 10 to 82, the sampled row is (10 + 82) / 3 = 30, well below the bar. The
  // tolerance of 1 allows for rounding.
  EXPECT_NEAR(stem.b, c.solid.b, 1);
  EXPECT_NEAR(stem.g, c.solid.g, 1);
  EXPECT_NEAR(stem.r, c.solid.r, 1);
  EXPECT_NEAR(stem.a, c.solid.a, 1);
  std::size_t partial = 0;
  for (std::size_t y = ink.bottom; y < ink.top; ++y) {
    for (std::size_t x = ink.left; x < ink.right; ++x) {
      std::uint8_t a = bitmap.at(x, y).a;
      // Under a half-transparent color a fully covered pixel has alpha 128, not 255, so the solid
      // alpha is excluded too; otherwise the stem itself would count as a soft edge.
      partial += a > 0 && a < 255 && a != c.solid.a;
    }
  }
  EXPECT_GT(partial, 0u);
}

// Expected pixels are in blue, green, red, alpha order and premultiplied: blue 1 at alpha 0.5 is
// stored as 128, and the orange's blue of 0.25 as 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, CTLineDrawColorTest,
    ::testing::Values(ColorCase{"OpaqueOrange", true, {1, 0.5, 0.25, 1}, {64, 128, 255, 255}},
                      ColorCase{"HalfTransparentBlue", true, {0, 0, 1, 0.5}, {128, 0, 0, 128}},
                      ColorCase{"NoColorIsBlack", false, {}, {0, 0, 0, 255}}),
    caseName);

TEST(CTLineCreateWithAttributedStringTest, NeedsAFont) {
  auto string = attributed("T", false, nullptr);
  EXPECT_EQ(CTLineCreateWithAttributedString(string.get()), nullptr);
}

TEST(CTLineGetBoundsWithOptionsTest, TypographicBoundsSpanTheAdvanceAroundTheBaseline) {
  Ref<CTLine> line = lineOf("Hg");
  Ref<CTLine> h = lineOf("H");
  Ref<CTLine> g = lineOf("g");
  CGRect bounds = CTLineGetBoundsWithOptions(line.get(), 0);
  EXPECT_EQ(bounds.origin.x, 0);
  EXPECT_LT(bounds.origin.y, -0.15 * kSize);                    // below the baseline by the descent
  // The origin lies below the baseline, so adding its negative y to the height leaves the part
  // above the baseline.
  EXPECT_GT(bounds.size.height + bounds.origin.y, kCapHeight);  // the ascent
  // The pair must be as wide as its letters measured apart, so no kerning is expected between H
  // and g.
  EXPECT_NEAR(CGRectGetWidth(bounds),
              CGRectGetWidth(CTLineGetBoundsWithOptions(h.get(), 0)) +
                  CGRectGetWidth(CTLineGetBoundsWithOptions(g.get(), 0)),
              1e-9);
  CGRect other = CTLineGetBoundsWithOptions(line.get(), 1);
  EXPECT_EQ(other.size.width, 0);
  EXPECT_EQ(other.size.height, 0);
}

}  // namespace
