/*
 * Checks that a font made by name has the right family, style and size, mostly by measuring text
 * rather than inspecting the font. The font goes into an attributed string, the string into a
 * line, and the width of the line's bounds is compared with a known advance. The remaining tests
 * read the size back and arm an injected failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreText/CoreText.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

Ref<CTFont> fontNamed(const char* name, CGFloat size) {
  auto fontName = make<NSString>(name);
  return Ref<CTFont>::adopt(CTFontCreateWithName(fontName.get(), size, nullptr));
}

CGFloat advanceOf(const char* text, const char* fontName, CGFloat size) {
  Ref<CTFont> font = fontNamed(fontName, size);
  auto string = make<NSAttributedString>(
      text, make<NSDictionary>(NSDictionary::Storage{{std::string(kCTFontAttributeName), font}}));
  auto line = Ref<CTLine>::adopt(CTLineCreateWithAttributedString(string.get()));
  // A real advance is not negative, so -1 makes a line that could not be created fail the
  // comparison instead of looking like empty text.
  return line ? CGRectGetWidth(CTLineGetBoundsWithOptions(line.get(), 0)) : -1;
}

// Helvetica's advances in thousandths of the size, which its metric twins share: the
// name picks the family and the style, and the size scales the face.
struct AdvanceCase {
  const char* name;
  const char* fontName;
  const char* text;
  CGFloat size;
  CGFloat advance;
};

class CTFontCreateWithNameTest : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(CTFontCreateWithNameTest, ResolvesHelveticaFamilyAndStyle) {
  const AdvanceCase& c = GetParam();
  EXPECT_NEAR(advanceOf(c.text, c.fontName, c.size), c.advance, 1e-9);
}

// Each advance is thousandths times size: a bold r at 91.8 gives 0.389 * 91.8 = 35.7102, and two
// regular o's at 10 give 2 * 5.56 = 11.12.
INSTANTIATE_TEST_SUITE_P(
    Cases, CTFontCreateWithNameTest,
    ::testing::Values(AdvanceCase{"RegularO", "Helvetica", "o", 100, 55.6},
                      AdvanceCase{"BoldO", "Helvetica-Bold", "o", 100, 61.1},
                      AdvanceCase{"RegularR", "Helvetica", "r", 100, 33.3},
                      AdvanceCase{"BoldR", "Helvetica-Bold", "r", 100, 38.9},
                      AdvanceCase{"BoldRScaled", "Helvetica-Bold", "r", 91.8, 35.7102},
                      AdvanceCase{"RegularHScaled", "Helvetica", "H", 35.64, 25.73208},
                      AdvanceCase{"RegularTwoLetters", "Helvetica", "oo", 10, 11.12}),
    caseName);

TEST(CTFontCreateWithNameTest, KeepsTheSizeAsked) {
  Ref<CTFont> font = fontNamed("Helvetica-Bold", 91.8);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->size(), 91.8);
}

TEST(CTFontCreateWithNameTest, InjectedFailureGivesNoFontOnce) {
  // The first creation uses up the armed failure; the second shows that it does not linger into
  // later calls.
  platform_testing::failNextCall("CTFontCreateWithName");
  EXPECT_FALSE(fontNamed("Helvetica", 12));
  EXPECT_TRUE(fontNamed("Helvetica", 12));
}

}  // namespace
