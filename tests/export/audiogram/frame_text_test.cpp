#include <gtest/gtest.h>
#include <woff2/decode.h>

#include <fstream>
#include <iterator>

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

// The package's WOFF2 file decoded to the TrueType file it stands for.
std::string writeTrueType(const ScopedTempDir& dir, const std::string& woff2Path) {
  std::ifstream in(woff2Path, std::ios::binary);
  const std::string woff2((std::istreambuf_iterator<char>(in)), {});
  const auto* data = reinterpret_cast<const uint8_t*>(woff2.data());
  std::string ttf(woff2::ComputeWOFF2FinalSize(data, woff2.size()), '\0');
  EXPECT_TRUE(woff2::ConvertWOFF2ToTTF(reinterpret_cast<uint8_t*>(ttf.data()), ttf.size(), data, woff2.size()));
  const std::string path = dir.file(woff2Path.substr(woff2Path.rfind('/') + 1) + ".ttf");
  std::ofstream(path, std::ios::binary) << ttf;
  return path;
}

TEST(AudiogramFonts, TrueTypeFilesGiveTheFontsTheirWoff2FormsGive) {
  ScopedTempDir dir;
  audiogram_test::Json json = titleTooLongForItsSize(dir);
  RenderManifest manifest;
  const double woff2Size = fontsFor(dir, json, &manifest).title.size();
  for (auto& path : json["fontPaths"]) path = writeTrueType(dir, path.get<std::string>());
  EXPECT_EQ(fontsFor(dir, json, &manifest).title.size(), woff2Size);
  EXPECT_LT(woff2Size, 96) << "the fitted size depends on the glyphs";
}

}  // namespace
}  // namespace audiogram
