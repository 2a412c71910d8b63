/*
 * Tests the audiogram frame text: the running-time label, the title size chosen when fonts are
 * built from a manifest, the drawing of a wrapped text block, and fonts given as TrueType or WOFF
 * instead of WOFF2. Most tests go through fontsFor, which writes a manifest into a temporary
 * directory, reads it back and builds the fonts from it. The read manifest's layout and title then
 * feed titleDrawingFrame and textBlockFitsAndDraw. The text-block test draws each case twice on
 * separate canvases, once through textBlockFitsAndDraw and once through drawWholeBlock, and
 * requires the same fit result and identical bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "export/audiogram/frame_drawing.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/render_fonts.h"
#include "export/audiogram/text_block.h"
#include "tests/export/audiogram/audiogram_fixture.h"

namespace audiogram {
namespace {

using audiogram_test::ScopedTempDir;

// Hundredths are truncated, not rounded: 1/30 s is 0.0333 s and shows 03, and 59.999 s shows
// 0:59:99 instead of rolling over to 1:00:00. Minutes never wrap into hours, so 7200 s is 120
// minutes. A negative time shows as zero.
TEST(AudiogramRunningTime, ShowsMinutesSecondsAndHundredths) {
  EXPECT_EQ(formatRunningTime(0), "0:00:00");
  EXPECT_EQ(formatRunningTime(1.0 / 30), "0:00:03");
  EXPECT_EQ(formatRunningTime(90.5), "1:30:50");
  EXPECT_EQ(formatRunningTime(59.999), "0:59:99");
  EXPECT_EQ(formatRunningTime(7200), "120:00:00");
  EXPECT_EQ(formatRunningTime(-1), "0:00:00");
}

// Stores what readRenderManifest makes of the written manifest in *read before building fonts, so
// callers get the layout and title even when they need them afterwards. An exception from reading
// or fitting passes straight out to the caller.
RenderFonts fontsFor(const ScopedTempDir& dir, const audiogram_test::Json& manifest, RenderManifest* read) {
  *read = readRenderManifest(audiogram_test::writeManifest(dir, manifest));
  return makeRenderFonts(*read);
}

TEST(AudiogramTitleFit, KeepsTheFullSizeWhenTheTitleFits) {
  ScopedTempDir dir;
  RenderManifest manifest;
  RenderFonts fonts = fontsFor(dir, audiogram_test::makeManifest(dir, 1080, 1080, 1), &manifest);
  // The default 1080 by 1080 manifest's title fits at full size, so no step down happens.
  EXPECT_EQ(fonts.title.size(), 96);
}

// A title that fits its layout only below its 96-point size.
audiogram_test::Json titleTooLongForItsSize(const ScopedTempDir& dir) {
  audiogram_test::Json json = audiogram_test::makeManifest(dir, 1080, 1080, 1);
  json["layout"]["title"]["height"] = 120;
  json["layout"]["subtitle"]["y"] = json["layout"]["title"]["y"].get<int>() + 144;
  json["title"] = "Midnight Drive Along The Coast Road";
  return json;
}

TEST(AudiogramTitleFit, TakesTheFirstSmallerSizeAtWhichAllOfTheTitleIsVisible) {
  ScopedTempDir dir;
  audiogram_test::Json json = titleTooLongForItsSize(dir);
  RenderManifest manifest;
  RenderFonts fonts = fontsFor(dir, json, &manifest);
  double size = fonts.title.size();
  EXPECT_LT(size, 96);
  // The chosen size must stay at or above 0.6 × 96 = 57.6 points.
  EXPECT_GE(size, 0.6 * 96);
  EXPECT_EQ(size, std::floor(size)) << "sizes go down by whole points from 96";
  Rect frame = titleDrawingFrame(*manifest.layout);
  // No drawing context is given, so only the fit result is used. The chosen size must fit and one
  // point more must not, which makes it the first fitting size on the way down from 96.
  EXPECT_TRUE(textBlockFitsAndDraw(nullptr, manifest.title, fonts.title, frame, 1.04, -0.045, 1));
  EXPECT_FALSE(textBlockFitsAndDraw(nullptr, manifest.title, fonts.title.withSize(size + 1), frame, 1.04, -0.045, 1));
}

TEST(AudiogramTitleFit, RefusesATitleThatRunsPastTheRightEdgeOfItsFrame) {
  struct Case {
    const char* name;
    std::function<void(audiogram_test::Json& manifest)> change;
  };
  const Case cases[] = {
      // So long that Pango's line widths wrap around and it no longer breaks
      // the text into lines.
      {"LongTitle",
       [](audiogram_test::Json& m) {
         std::string title;
         // 29250 repetitions of "A " give a 58500-character title.
         for (int i = 0; i < 29250; ++i) title += "A ";
         m["title"] = title;
       }},
      // One letter wider than the frame at every size of the sequence.
      {"LetterWiderThanTheFrame",
       [](audiogram_test::Json& m) {
         m["title"] = "W";
         m["layout"]["title"]["width"] = 40;
       }},
  };
  // Each case starts from a default manifest. fontsFor must throw std::runtime_error with exactly
  // the layout message, and returning normally is recorded as a failure that names the case.
  for (const Case& c : cases) {
    ScopedTempDir dir;
    audiogram_test::Json json = audiogram_test::makeManifest(dir, 1080, 1080, 1);
    c.change(json);
    RenderManifest manifest;
    try {
      fontsFor(dir, json, &manifest);
      ADD_FAILURE() << c.name << ": the title fitted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Audiogram title does not fit its layout") << c.name;
    }
  }
}

// The visible lines of the whole text laid out at once: what a text block draws.
bool drawWholeBlock(cairo_t* context, const std::string& text, const AudiogramFont& font, const Rect& rect) {
  // The same -0.045 and 1.04 that the text-block calls pass, given here in the order
  // makeTextLayout takes them.
  PangoLayout* layout = makeTextLayout(text, font, -0.045, 1.04);
  // Pango does not choose each paragraph's direction from its own characters, so the base
  // direction comes from the context.
  pango_layout_set_auto_dir(layout, FALSE);
  // Lines break at word boundaries and fall back to breaking inside a word, so the 3000-letter run
  // still wraps.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // Pango measures in 1/PANGO_SCALE units: a 952-wide rect becomes 952 × 1024 = 974848.
  pango_layout_set_width(layout, static_cast<int>(std::lround(rect.width * PANGO_SCALE)));
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  // The block height is the logical bottom rounded up and capped at the rect height. For example,
  // a 300.2-high layout in a 288-high rect gives 288.
  double blockHeight = std::min(std::ceil(static_cast<double>(logical.y + logical.height) / PANGO_SCALE), rect.height);
  // Centres the block vertically. A 200-high block in the rect at y 300 with height 288 starts at
  // 300 + 44 = 344, and a capped block starts at rect.y.
  double blockTop = rect.y + std::max((rect.height - blockHeight) / 2, 0.0);
  bool fits = true;
  PangoLayoutIter* lines = pango_layout_get_iter(layout);
  do {
    PangoRectangle line;
    pango_layout_iter_get_line_extents(lines, nullptr, &line);
    // The first line whose bottom passes the block height, beyond a 1e-6 tolerance, ends drawing
    // and marks the text as not fitting. Lines drawn before it stay on the canvas, so the pixel
    // comparison also checks which lines were shown.
    if (static_cast<double>(line.y + line.height) / PANGO_SCALE > blockHeight + 1e-6) {
      fits = false;
      break;
    }
    double baseline = static_cast<double>(pango_layout_iter_get_baseline(lines)) / PANGO_SCALE;
    // Each line starts at its own x offset in the layout and sits on its baseline, measured from
    // the block top.
    cairo_move_to(context, rect.x + static_cast<double>(line.x) / PANGO_SCALE, blockTop + baseline);
    cairo_set_source_rgba(context, 1, 1, 1, 1);
    pango_cairo_show_layout_line(context, pango_layout_iter_get_line_readonly(lines));
  } while (pango_layout_iter_next_line(lines));
  pango_layout_iter_free(lines);
  g_object_unref(layout);
  return fits;
}

// A 1080 by 1080 ARGB32 image surface and its context, destroyed together. pixels() flushes
// pending drawing and returns stride × 1080 bytes, row padding included, so two canvases compare
// byte for byte.
struct Canvas {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1080, 1080);
  cairo_t* context = cairo_create(surface);
  ~Canvas() {
    cairo_destroy(context);
    cairo_surface_destroy(surface);
  }
  std::string pixels() {
    cairo_surface_flush(surface);
    const char* data = reinterpret_cast<const char*>(cairo_image_surface_get_data(surface));
    return std::string(data, static_cast<size_t>(cairo_image_surface_get_stride(surface)) * 1080);
  }
};

TEST(AudiogramTextBlock, DrawsTheLinesThatOneLayoutOfTheWholeTextShows) {
  ScopedTempDir dir;
  RenderManifest manifest;
  RenderFonts fonts = fontsFor(dir, audiogram_test::makeManifest(dir, 1080, 1080, 1), &manifest);
  std::string words;
  // Word i repeats letter i % 13 of a to m, 1 + i % 13 times, so word lengths cycle from 1 to 13.
  // A word ends in a newline when i is a multiple of 17 and in a space otherwise: word 0 is "a\n"
  // and word 1 is "bb ".
  for (int i = 0; i < 200; ++i) words += std::string(1 + i % 13, "abcdefghijklm"[i % 13]) + (i % 17 ? " " : "\n");
  const std::string texts[] = {
      "Midnight Drive Along The Coast Road",
      words,
      std::string(3000, 'A'),
      "spaces      that   hang" + std::string(300, ' ') + "past the edge\n\n\nand empty lines\n",
      "Žluťoučký kůň úpěl ďábelské ódy, Жаба Өмнө ộ fi ffl e\u0301\u0301",
  };
  // 3 sizes × 2 rects × 5 texts give 30 cases, each on fresh canvases. The second rect is narrow
  // and tall, so the text wraps into many lines.
  for (double size : {96.0, 41.0, 12.0}) {
    for (const Rect& rect : {Rect{64, 300, 952, 288}, Rect{100, 40, 300, 1000}}) {
      for (const std::string& text : texts) {
        Canvas whole;
        Canvas windowed;
        AudiogramFont font = fonts.title.withSize(size);
        bool fits = drawWholeBlock(whole.context, text, font, rect);
        EXPECT_EQ(textBlockFitsAndDraw(windowed.context, text, font, rect, 1.04, -0.045, 1), fits)
            << size << " " << text.substr(0, 20);
        // EXPECT_TRUE on == prints only the size, width and text start on a mismatch, not the two
        // buffers of 1080 × 1080 × 4 = 4665600 bytes.
        EXPECT_TRUE(windowed.pixels() == whole.pixels()) << size << " " << rect.width << " " << text.substr(0, 20);
      }
    }
  }
}

// Converts a WOFF2 font to TrueType and, for "woff", wraps it again as WOFF. The copy is named
// after the source file plus the form, so fonts/Title.woff2 becomes Title.woff2.ttf in the
// directory.
std::string writeFont(const ScopedTempDir& dir, const std::string& woff2Path, const std::string& form) {
  std::string font = audiogram_test::trueTypeFromWoff2(woff2Path);
  if (form == "woff") font = audiogram_test::woffFromTrueType(font);
  const std::string path = dir.file(woff2Path.substr(woff2Path.rfind('/') + 1) + "." + form);
  std::ofstream(path, std::ios::binary) << font;
  return path;
}

TEST(AudiogramFonts, TrueTypeAndWoffFilesGiveTheFontsTheirWoff2FormsGive) {
  ScopedTempDir dir;
  const audiogram_test::Json json = titleTooLongForItsSize(dir);
  RenderManifest manifest;
  const double woff2Size = fontsFor(dir, json, &manifest).title.size();
  EXPECT_LT(woff2Size, 96) << "the fitted size depends on the glyphs";
  for (const char* form : {"ttf", "woff"}) {
    audiogram_test::Json other = json;
    // Each entry of fontPaths is replaced in place by its converted copy, so each run reads only
    // ttf or only woff fonts.
    for (auto& path : other["fontPaths"]) path = writeFont(dir, path.get<std::string>(), form);
    // The manifest out-parameter is overwritten on each call, and only the fitted title size is
    // compared.
    EXPECT_EQ(fontsFor(dir, other, &manifest).title.size(), woff2Size) << form;
  }
}

}  // namespace
}  // namespace audiogram
