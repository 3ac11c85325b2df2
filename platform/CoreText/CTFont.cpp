/*
 * Builds a CTFont from a name and a size, in steps that each end in null on failure. fontconfig
 * maps the name to a file and a face index, then the file is opened twice: by FreeType for the
 * face cairo draws, and by HarfBuzz for shaping. CTFont holds one reference to each and gives both
 * back when it is destroyed. CTFontManagerCopyResourcePaths stands apart and lists the paths
 * fontconfig works with.
 */
#include "CoreText/CTFont.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <optional>
#include <string>

#include "testing/FaultInjection.h"

namespace {

struct FontFile {
  std::string path;
  int index;
};

// Splits at the first dash: "Helvetica-Bold" asks for family Helvetica and style Bold, and a name
// without a dash is all family.
std::optional<FontFile> findFontFile(const std::string& name) {
  std::size_t dash = name.find('-');
  std::string family = name.substr(0, dash);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (dash != std::string::npos) {
    std::string style = name.substr(dash + 1);
    FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(style.c_str()));
  }
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<FontFile> found;
  FcChar8* path = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // Copies the path while `match` is alive, because the string belongs to that pattern.
    found = FontFile{reinterpret_cast<const char*>(path), index};
  }
  FcPatternDestroy(match);
  return found;
}

// Each face has its own FreeType library, so faces never share state across threads.
// cairo may keep a face in its caches after the font is gone; it frees this with the face.
struct FreeTypeFace {
  FT_Library library;
  FT_Face face;
};

const cairo_user_data_key_t kFreeTypeFaceKey{};

void destroyFreeTypeFace(void* data) {
  auto* owner = static_cast<FreeTypeFace*>(data);
  // The face goes first: FT_Done_FreeType frees faces still open in its library, so the other
  // order would free this one twice.
  FT_Done_Face(owner->face);
  FT_Done_FreeType(owner->library);
  delete owner;
}

cairo_font_face_t* createDrawingFace(const FontFile& file) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.path.c_str(), file.index, &face) != 0) {
    FT_Done_FreeType(library);
    return nullptr;
  }
  auto* owner = new FreeTypeFace{library, face};
  cairo_font_face_t* drawingFace = cairo_ft_font_face_create_for_ft_face(face, 0);
  if (cairo_font_face_set_user_data(drawingFace, &kFreeTypeFaceKey, owner, destroyFreeTypeFace) !=
      CAIRO_STATUS_SUCCESS) {
    // cairo takes over `owner` only on success, so both are released by hand, the cairo face first
    // because it refers to the FreeType one. A failed create ends here too, since user data can't
    // be set on an error face.
    cairo_font_face_destroy(drawingFace);
    destroyFreeTypeFace(owner);
    return nullptr;
  }
  return drawingFace;
}

// HarfBuzz reads the file on its own rather than through the FreeType face, which cairo
// may be using on another thread.
hb_font_t* createShapingFont(const FontFile& file) {
  hb_blob_t* blob = hb_blob_create_from_file(file.path.c_str());
  // An unreadable file gives an empty blob, not null, so the length is what tells.
  if (hb_blob_get_length(blob) == 0) {
    hb_blob_destroy(blob);
    return nullptr;
  }
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(file.index));
  hb_blob_destroy(blob);
  hb_font_t* font = hb_font_create(face);
  auto unitsPerEm = static_cast<int>(hb_face_get_upem(face));
  hb_face_destroy(face);
  // Scaling to the em makes shaping results come out in font units, which fromFontUnits relies on.
  hb_font_set_scale(font, unitsPerEm, unitsPerEm);
  return font;
}

}  // namespace

CTFont::CTFont(cairo_font_face_t* drawingFace, hb_font_t* shapingFont, CGFloat size)
    : drawingFace_(drawingFace), shapingFont_(shapingFont), size_(size) {}

CTFont::~CTFont() {
  hb_font_destroy(shapingFont_);
  cairo_font_face_destroy(drawingFace_);
}

CGFloat CTFont::fromFontUnits(hb_position_t length) const {
  // With 1000 units per em and size 12, a length of 500 gives 500 * 12 / 1000 = 6.
  return length * size_ / hb_face_get_upem(hb_font_get_face(shapingFont_));
}

CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size, const CGAffineTransform*) {
  if (platform_testing::takeFault("CTFontCreateWithName") || !name) return nullptr;
  std::optional<FontFile> file = findFontFile(name->string());
  if (!file) return nullptr;
  cairo_font_face_t* drawingFace = createDrawingFace(*file);
  if (!drawingFace) return nullptr;
  hb_font_t* shapingFont = createShapingFont(*file);
  if (!shapingFont) {
    // No CTFont owns the drawing face yet, so it is released here.
    cairo_font_face_destroy(drawingFace);
    return nullptr;
  }
  return make<CTFont>(drawingFace, shapingFont, size).leakRef();
}

std::vector<std::string> CTFontManagerCopyResourcePaths() {
  std::vector<std::string> paths;
  if (!FcInit()) return paths;
  FcConfig* config = FcConfigGetCurrent();
  // The strings belong to fontconfig and are copied out; each list is closed once it has been
  // walked.
  for (FcStrList* list : {FcConfigGetConfigFiles(config), FcConfigGetConfigDirs(config),
                          FcConfigGetFontDirs(config), FcConfigGetCacheDirs(config)}) {
    while (FcChar8* path = FcStrListNext(list)) paths.emplace_back(reinterpret_cast<const char*>(path));
    FcStrListDone(list);
  }
  return paths;
}
