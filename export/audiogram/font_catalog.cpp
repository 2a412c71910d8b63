/*
 * Builds the private text system that renders use. FontCatalog::load passes each of the five
 * manifest font paths through fontFileForTextSystem. It lists every FreeType face and named
 * variable-font instance with loadFontDescriptors and keeps each file's regular, medium and
 * semi-bold descriptors, found by PostScript name. It then registers all the paths in a fresh
 * fontconfig configuration and wraps that in a Pango font map and context (FontSystem). create
 * builds a Pango description from the first file's descriptor for a weight and checks which family
 * the map actually resolves; testCascade checks the same for a few probe characters. Every
 * AudiogramFont holds the FontSystem through a shared_ptr, so the system lives as long as any font
 * made from it.
 */
#include "export/audiogram/font_catalog.h"

#include <cmath>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include <harfbuzz/hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "export/audiogram/failure.h"
#include "export/audiogram/font_file.h"

namespace audiogram {

// Owns the configuration, font map and context of one catalog. The destructor releases them in the
// reverse of their creation order, context first and configuration last, because the font map is
// bound to the configuration.
struct FontSystem {
  FcConfig* config = nullptr;
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;

  ~FontSystem() {
    if (context) g_object_unref(context);
    if (fontMap) g_object_unref(fontMap);
    if (config) FcConfigDestroy(config);
  }
};

namespace {

// If initialisation fails, library stays null, and loadFontDescriptors then returns no descriptors
// instead of failing.
struct ScopedFreeType {
  FT_Library library = nullptr;
  ScopedFreeType() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~ScopedFreeType() {
    if (library) FT_Done_FreeType(library);
  }
};

// Frees the face on every early return of appendFaceDescriptors and loadFontDescriptors.
struct ScopedFace {
  FT_Face face = nullptr;
  ~ScopedFace() {
    if (face) FT_Done_Face(face);
  }
};

// Writes one code point as one to four UTF-8 bytes, chosen by its range; for example, U+00E9
// becomes 0xC3 0xA9.
void appendUtf8(char32_t point, std::string* out) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// A name-table entry as UTF-8: the Windows Unicode record for US English
// first, else the Macintosh Roman one (read as ASCII).
std::string sfntName(FT_Face face, FT_UInt nameId) {
  std::string mac;
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name;
    // Unreadable records and records for other name IDs are skipped.
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != nameId) continue;
    if (name.platform_id == TT_PLATFORM_MICROSOFT && name.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES) {
      std::string text;
      // Windows records are UTF-16 big-endian, so bytes are read in pairs; an odd trailing byte is
      // dropped.
      for (FT_UInt k = 0; k + 1 < name.string_len; k += 2) {
        char32_t unit = (char32_t{name.string[k]} << 8) | name.string[k + 1];
        // A high surrogate that has at least one more unit after it is joined with that unit; for
        // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && k + 3 < name.string_len) {
          char32_t low = (char32_t{name.string[k + 2]} << 8) | name.string[k + 3];
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          k += 2;
        }
        appendUtf8(unit, &text);
      }
      // The first US English Windows record wins immediately, even if a Macintosh record was
      // already collected.
      return text;
    }
    // Only the first Macintosh record is kept, and its bytes of 0x80 and above are dropped rather
    // than mapped.
    if (name.platform_id == TT_PLATFORM_MACINTOSH && mac.empty()) {
      for (FT_UInt k = 0; k < name.string_len; ++k) {
        if (name.string[k] < 0x80) mac.push_back(static_cast<char>(name.string[k]));
      }
    }
  }
  // Empty when the face has neither kind of record for this ID.
  return mac;
}

std::string withoutSpaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// HarfBuzz, which shapes the text, must be able to read the file's tables.
bool shapeable(const std::string& path, long faceIndex) {
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
  if (!blob) return false;
  // HarfBuzz takes the plain face number, so the named-instance bits above bit 16 are masked off;
  // for example, 0x20001 becomes face 1.
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(faceIndex & 0xFFFF));
  // A face that HarfBuzz cannot parse reports zero glyphs.
  bool ok = hb_face_get_glyph_count(face) > 0;
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return ok;
}

// Reads the OS/2 usWeightClass, falling back to 400 when the table is missing or the class is 0.
double defaultWeight(FT_Face face) {
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  return os2 && os2->usWeightClass > 0 ? os2->usWeightClass : 400;
}

// Appends one descriptor for the face and one more for each named instance. A face that FreeType
// cannot open or HarfBuzz cannot shape adds nothing.
void appendFaceDescriptors(FT_Library library, const std::string& path, long faceIndex,
                           std::vector<FontDescriptor>* descriptors) {
  ScopedFace face;
  if (FT_New_Face(library, path.c_str(), faceIndex, &face.face) != 0) return;
  if (!shapeable(path, faceIndex)) return;
  const char* postScript = FT_Get_Postscript_Name(face.face);
  FontDescriptor base;
  base.path = path;
  base.faceIndex = faceIndex;
  // Missing names become empty strings, so only a lookup for an empty name could match them.
  base.postScriptName = postScript ? postScript : "";
  base.familyName = face.face->family_name ? face.face->family_name : "";
  base.weight = defaultWeight(face.face);

  FT_MM_Var* variations = nullptr;
  // A face with no variations, or one whose variation data cannot be read, contributes only its
  // base descriptor.
  if (!FT_HAS_MULTIPLE_MASTERS(face.face) || FT_Get_MM_Var(face.face, &variations) != 0) {
    descriptors->push_back(base);
    return;
  }
  int weightAxis = -1;
  for (FT_UInt a = 0; a < variations->num_axis; ++a) {
    // If several axes carry the "wght" tag, the last one is used.
    if (variations->axis[a].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) weightAxis = static_cast<int>(a);
  }
  // Axis values are 16.16 fixed point; for example, 0x01F40000 / 65536 gives 500.
  if (weightAxis >= 0) base.weight = variations->axis[weightAxis].def / 65536.0;
  descriptors->push_back(base);

  // A named instance without a PostScript name of its own takes the default
  // face's family prefix and its subfamily name without spaces ("Geist-Medium").
  std::string prefix = base.postScriptName.substr(0, base.postScriptName.find('-'));
  for (FT_UInt i = 0; i < variations->num_namedstyles; ++i) {
    const FT_Var_Named_Style& style = variations->namedstyle[i];
    FontDescriptor instance = base;
    // Instance i is numbered face | (i + 1) << 16; for example, face 0, instance 2 gives 0x30000.
    // Zero in the upper bits means the default face.
    instance.faceIndex = faceIndex | (static_cast<long>(i + 1) << 16);
    // A psid of 0xFFFF means the instance has no PostScript name record.
    std::string ownName = style.psid != 0xFFFF ? sfntName(face.face, style.psid) : std::string();
    instance.postScriptName =
        !ownName.empty() ? ownName : prefix + "-" + withoutSpaces(sfntName(face.face, style.strid));
    if (weightAxis >= 0) instance.weight = style.coords[weightAxis] / 65536.0;
    descriptors->push_back(instance);
  }
  // Freed only here, after the last read of style.coords.
  FT_Done_MM_Var(library, variations);
}

// Registers only the given files, so any file fontconfig rejects ends the render.
std::shared_ptr<FontSystem> makeFontSystem(const std::vector<std::string>& paths) {
  auto system = std::make_shared<FontSystem>();
  system->config = FcConfigCreate();
  if (!system->config) fail("Could not load an audiogram font resource");
  for (const std::string& path : paths) {
    if (!FcConfigAppFontAddFile(system->config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      fail("Could not load an audiogram font resource");
    }
  }
  // Made current before any font map exists, so fontconfig never loads the
  // system configuration behind it.
  FcConfigSetCurrent(system->config);
  system->fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!system->fontMap) fail("Could not create an audiogram font");
  // Binds the private configuration to the map, so font lookups search only these files.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(system->fontMap), system->config);
  system->context = pango_font_map_create_context(system->fontMap);
  // Hinting is off, metrics are unhinted, antialiasing is grey and glyph positions are not
  // rounded, so glyph advances keep their fractional outline values.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(system->context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(system->context, FALSE);
  return system;
}

// Reports the family of a font Pango actually loaded, as opposed to the one requested; empty when
// the description has none.
std::string familyOf(PangoFont* font) {
  PangoFontDescription* description = pango_font_describe(font);
  const char* family = pango_font_description_get_family(description);
  std::string result = family ? family : "";
  pango_font_description_free(description);
  return result;
}

}  // namespace

// Takes ownership of the description, which is freed with pango_font_description_free when the
// last copy of this font is destroyed. Copies share it.
AudiogramFont::AudiogramFont(std::shared_ptr<FontSystem> system, PangoFontDescription* description, double size,
                             bool monospacedDigits)
    : system_(std::move(system)),
      description_(description, pango_font_description_free),
      size_(size),
      monospacedDigits_(monospacedDigits) {}

// Resizes a copy so the original font keeps its size. Sizes are absolute in Pango units; for
// example, 12 becomes 12 × 1024 = 12288.
AudiogramFont AudiogramFont::withSize(double size) const {
  PangoFontDescription* copy = pango_font_description_copy(description_.get());
  pango_font_description_set_absolute_size(copy, size * PANGO_SCALE);
  return AudiogramFont(system_, copy, size, monospacedDigits_);
}

PangoContext* AudiogramFont::context() const { return system_->context; }

// Opening with face index -1 only reads num_faces, so that each face of a collection can then be
// probed on its own.
std::vector<FontDescriptor> loadFontDescriptors(const std::string& path) {
  std::vector<FontDescriptor> descriptors;
  ScopedFreeType freeType;
  if (!freeType.library) return descriptors;
  ScopedFace probe;
  if (FT_New_Face(freeType.library, path.c_str(), -1, &probe.face) != 0) return descriptors;
  for (long face = 0; face < probe.face->num_faces; ++face) {
    appendFaceDescriptors(freeType.library, path, face, &descriptors);
  }
  return descriptors;
}

// Returns the first descriptor whose PostScript name matches exactly and fails if none does.
FontDescriptor FontCatalog::copyDescriptor(const std::vector<FontDescriptor>& descriptors, const std::string& name) {
  for (const FontDescriptor& descriptor : descriptors) {
    if (descriptor.postScriptName == name) return descriptor;
  }
  fail("Audiogram font resource is missing a required weight");
}

// Requires exactly five non-empty string paths. Their order is kept, so lists_[w][n] comes from
// file n.
FontCatalog FontCatalog::load(const Json& fontPaths) {
  if (!fontPaths.is_array() || fontPaths.size() != 5) fail("Audiogram font resources are invalid");
  FontCatalog catalog;
  std::vector<std::string> paths;
  for (const Json& entry : fontPaths) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) {
      fail("Audiogram font resource is invalid");
    }
    std::string path = fontFileForTextSystem(entry.get<std::string>());
    std::vector<FontDescriptor> descriptors = loadFontDescriptors(path);
    if (descriptors.empty()) fail("Could not load an audiogram font resource");
    const char* names[3] = {"Geist-Regular", "Geist-Medium", "Geist-SemiBold"};
    // Every file must provide all three PostScript names, or loading fails.
    for (int w = 0; w < 3; ++w) catalog.lists_[w].push_back(copyDescriptor(descriptors, names[w]));
    paths.push_back(path);
  }
  // Built only after every file has passed, from the converted paths, which are memory-file paths
  // for WOFF and WOFF2 input.
  catalog.system_ = makeFontSystem(paths);
  return catalog;
}

// Only the first file's descriptor sets the family and weight; fontconfig then chooses among all
// registered files. The weight is rounded, so 500.4 becomes 500.
AudiogramFont FontCatalog::create(FontWeight weight, double size, bool monospacedDigits) const {
  const FontDescriptor& first = lists_[static_cast<int>(weight)].front();
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, first.familyName.c_str());
  pango_font_description_set_weight(description, static_cast<PangoWeight>(std::lround(first.weight)));
  pango_font_description_set_style(description, PANGO_STYLE_NORMAL);
  pango_font_description_set_stretch(description, PANGO_STRETCH_NORMAL);
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  // Constructed before the check, so the font already owns the description and frees it if a later
  // fail throws.
  AudiogramFont font(system_, description, size, monospacedDigits);
  PangoFont* loaded = pango_font_map_load_font(system_->fontMap, system_->context, description);
  if (!loaded) fail("Could not create an audiogram font");
  std::string family = familyOf(loaded);
  g_object_unref(loaded);
  // A different family here means fontconfig substituted another font for the description.
  if (family != "Geist") fail("Audiogram font resources do not contain Geist");
  return font;
}

void FontCatalog::testCascade() const {
  // Loads the fontset for a 12-point semi-bold font and requires each probe character to be
  // covered by the expected family, stopping at the first miss.
  AudiogramFont probe = create(FontWeight::semiBold, 12, false);
  PangoFontset* fontset = pango_font_map_load_fontset(system_->fontMap, system_->context, probe.description(),
                                                      pango_language_get_default());
  bool complete = fontset != nullptr;
  for (char32_t point : {U'A', U'\u017D', U'\u1ED9', U'\u0416', U'\u04E8'}) {
    if (!complete) break;
    PangoFont* font = pango_fontset_get_font(fontset, point);
    complete = font && pango_font_has_char(font, point) && familyOf(font) == "Geist";
    // Each font returned by pango_fontset_get_font is a new reference and is released on every
    // iteration.
    if (font) g_object_unref(font);
  }
  if (fontset) g_object_unref(fontset);
  if (!complete) fail("Audiogram font cascade is incomplete");
}

}  // namespace audiogram
