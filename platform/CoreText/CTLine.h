#pragma once

#include <cstdint>
#include <vector>

#include "CoreGraphics/CGColor.h"
#include "CoreGraphics/CGContext.h"
#include "CoreText/CTFont.h"
#include "CoreText/NSAttributedString.h"

// One line of text shaped in one font and colour.
class CTLine final : public NSObject {
 public:
  struct Glyph {
    unsigned index;
    CGPoint position;  // from the line's origin on the baseline, y up
  };

  CTLine(Ref<CTFont> font, const CGColor::Components& color, std::vector<Glyph> glyphs,
         CGFloat advance)
      : font_(std::move(font)), color_(color), glyphs_(std::move(glyphs)), advance_(advance) {}

  const CTFont& font() const { return *font_; }
  const CGColor::Components& color() const { return color_; }
  const std::vector<Glyph>& glyphs() const { return glyphs_; }
  CGFloat advance() const { return advance_; }

 private:
  Ref<CTFont> font_;
  CGColor::Components color_;
  std::vector<Glyph> glyphs_;
  CGFloat advance_;
};

using CTLineRef = CTLine*;
using CTLineBoundsOptions = std::uint64_t;

// Shapes the string with its kCTFontAttributeName font (required: absent without one) in
// its kCTForegroundColorAttributeName colour (black without one). The new line is the
// caller's to release with CFRelease.
CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef string);

// Only the typographic bounds (options 0) are served: x 0, y −descent, width the advance,
// height ascent + descent. Other options give an empty rectangle.
CGRect CTLineGetBoundsWithOptions(CTLineRef line, CTLineBoundsOptions options);

// Draws the line with its origin at the context's text position, upright and anti-aliased.
void CTLineDraw(CTLineRef line, CGContextRef context);
