#include <gtest/gtest.h>

#include <fstream>

#include "export/audiogram/frame_drawing.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/render_fonts.h"
#include "export/audiogram/text_block.h"
#include "tests/export/audiogram/audiogram_fixture.h"

namespace audiogram {
namespace {

using audiogram_test::ScopedTempDir;

TEST(AudiogramRunningTime, ShowsMinutesSecondsAndHundredths) {
  EXPECT_EQ(formatRunningTime(0), "0:00:00");
  EXPECT_EQ(formatRunningTime(1.0 / 30), "0:00:03");
  EXPECT_EQ(formatRunningTime(90.5), "1:30:50");
  EXPECT_EQ(formatRunningTime(59.999), "0:59:99");
  EXPECT_EQ(formatRunningTime(7200), "120:00:00");
  EXPECT_EQ(formatRunningTime(-1), "0:00:00");
}

RenderFonts fontsFor(const ScopedTempDir& dir, const audiogram_test::Json& manifest, RenderManifest* read) {
  *read = readRenderManifest(audiogram_test::writeManifest(dir, manifest));
  return makeRenderFonts(*read);
}

TEST(AudiogramTitleFit, KeepsTheFullSizeWhenTheTitleFits) {
  ScopedTempDir dir;
  RenderManifest manifest;
  RenderFonts fonts = fontsFor(dir, audiogram_test::makeManifest(dir, 1080, 1080, 1), &manifest);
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
  EXPECT_GE(size, 0.6 * 96);
  EXPECT_EQ(size, std::floor(size)) << "sizes go down by whole points from 96";
  Rect frame = titleDrawingFrame(*manifest.layout);
  EXPECT_TRUE(textBlockFitsAndDraw(nullptr, manifest.title, fonts.title, frame, 1.04, -0.045, 1));
  EXPECT_FALSE(textBlockFitsAndDraw(nullptr, manifest.title, fonts.title.withSize(size + 1), frame, 1.04, -0.045, 1));
}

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
    for (auto& path : other["fontPaths"]) path = writeFont(dir, path.get<std::string>(), form);
    EXPECT_EQ(fontsFor(dir, other, &manifest).title.size(), woff2Size) << form;
  }
}

}  // namespace
}  // namespace audiogram
