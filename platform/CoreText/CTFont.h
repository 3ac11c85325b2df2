#pragma once

#include <cairo.h>
#include <hb.h>

#include <string>
#include <vector>

#include "CoreFoundation/CFString.h"
#include "CoreGraphics/CGGeometry.h"

// Fonts are made untransformed here, so a transform can only be absent.
struct CGAffineTransform;

// A font face at one size: cairo draws it (through FreeType), HarfBuzz shapes with it.
class CTFont final : public NSObject {
 public:
  // Takes over both handles; `shapingFont` works in font units.
  CTFont(cairo_font_face_t* drawingFace, hb_font_t* shapingFont, CGFloat size);
  ~CTFont() override;

  cairo_font_face_t* drawingFace() const { return drawingFace_; }
  hb_font_t* shapingFont() const { return shapingFont_; }
  CGFloat size() const { return size_; }
  // A length in font units, in user-space units at this size.
  CGFloat fromFontUnits(hb_position_t length) const;

 private:
  cairo_font_face_t* drawingFace_;
  hb_font_t* shapingFont_;
  CGFloat size_;
};

using CTFontRef = CTFont*;

// `name` is a PostScript-style name, "Family" or "Family-Style" ("Helvetica-Bold"); the
// face is whatever fontconfig offers best for that family and style. Absent only when no
// font file can be found or read. The new font is the caller's to release with CFRelease.
CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size, const CGAffineTransform* matrix);

// Where making fonts reads: fontconfig's configuration, its caches and the font
// directories. Loads the configuration first, so that the lookups after it read only
// font files and caches.
std::vector<std::string> CTFontManagerCopyResourcePaths();
