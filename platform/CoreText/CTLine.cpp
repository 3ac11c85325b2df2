/*
 * Shapes attributed text into positioned glyphs with HarfBuzz and draws them with cairo. Creation
 * does the shaping once and stores positions relative to the line's origin; measuring then needs
 * just the stored advance and the font's extents, and drawing shifts the stored glyphs to the
 * context's text position. Null arguments give a null line, empty bounds or no drawing.
 */
#include "CoreText/CTLine.h"

CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef string) {
  if (!string) return nullptr;
  auto* font = string->attributes().objectForKeyAs<CTFont>(kCTFontAttributeName);
  if (!font) return nullptr;
  auto* color = string->attributes().objectForKeyAs<CGColor>(kCTForegroundColorAttributeName);

  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, string->string().data(), static_cast<int>(string->string().size()), 0,
                     -1);
  // Shaping needs a direction; this takes direction, script and language from the text itself.
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font->shapingFont(), buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
  std::vector<CTLine::Glyph> glyphs;
  glyphs.reserve(count);
  hb_position_t pen = 0;
  for (unsigned i = 0; i < count; ++i) {
    // After shaping, codepoint holds a glyph index, no longer a character. The pen stays in
    // HarfBuzz units, so conversion errors don't add up along the line.
    glyphs.push_back({infos[i].codepoint,
                      {font->fromFontUnits(pen + positions[i].x_offset),
                       font->fromFontUnits(positions[i].y_offset)}});
    pen += positions[i].x_advance;
  }
  // The infos and positions belong to the buffer, so it must outlive the loop.
  hb_buffer_destroy(buffer);
  return make<CTLine>(Ref<CTFont>::retain(font),
                      color ? color->components() : CGColor::Components{0, 0, 0, 1},
                      std::move(glyphs), font->fromFontUnits(pen))
      .leakRef();
}

CGRect CTLineGetBoundsWithOptions(CTLineRef line, CTLineBoundsOptions options) {
  if (!line || options != 0) return {};
  hb_font_extents_t extents{};
  hb_font_get_h_extents(line->font().shapingFont(), &extents);
  CGFloat ascent = line->font().fromFontUnits(extents.ascender);
  // HarfBuzz's descender is negative below the baseline: ascender 12 and descender -3 give y -3
  // and height 15.
  CGFloat descent = -line->font().fromFontUnits(extents.descender);
  return CGRectMake(0, -descent, line->advance(), ascent + descent);
}

void CTLineDraw(CTLineRef line, CGContextRef context) {
  if (!line || !context) return;
  CGPoint origin = CGContextGetTextPosition(context);
  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(line->glyphs().size());
  for (const CTLine::Glyph& glyph : line->glyphs()) {
    glyphs.push_back({glyph.index, origin.x + glyph.position.x, origin.y + glyph.position.y});
  }
  cairo_t* cairo = context->cairo();
  cairo_save(cairo);
  cairo_set_font_face(cairo, line->font().drawingFace());
  // User space is y-up and cairo draws glyphs y-down: mirror them back upright.
  cairo_matrix_t fontMatrix;
  // At size 12 a point one em above the baseline, y -1 to cairo, lands at +12.
  cairo_matrix_init_scale(&fontMatrix, line->font().size(), -line->font().size());
  cairo_set_font_matrix(cairo, &fontMatrix);
  const CGColor::Components& color = line->color();
  cairo_set_source_rgba(cairo, color[0], color[1], color[2], color[3]);
  cairo_show_glyphs(cairo, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_restore(cairo);
}
