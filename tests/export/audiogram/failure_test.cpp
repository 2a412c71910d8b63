/*
 * Runs the audiogram exporter on bad command lines and bad manifests and checks that each fails
 * with exit code 1, one exact line on standard error and nothing on standard output. Most cases
 * sit in the Refusal table: each starts from the valid 1080 by 1080, two-frame manifest from
 * makeManifest, edits it and names the message expected. Where a case's name says a value is
 * accepted, that value is paired with a later failing edit, so the later message proves the value
 * passed; some pairs also fix which of two checks runs first. Separate tests cover a signal during
 * validation and an output file that already exists.
 */
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/export/audiogram/audiogram_fixture.h"

namespace audiogram_test {
namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// Each case fails at the command line or when reading the named file, leaving exit code 1 and its
// message alone on standard error. A 0xFF byte can never appear in UTF-8.
TEST(AudiogramCommandLine, RefusesWrongArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"render"}, "Usage: corvane-audiogram-export render|inspect path\n"},
      {{"render", "a", "b"}, "Usage: corvane-audiogram-export render|inspect path\n"},
      {{"Render", "x"}, "Unsupported audiogram helper command\n"},
      {{"render", "\xff.json"}, "Arguments must be UTF-8\n"},
      {{"render", "/nonexistent/manifest.json"}, "Could not read the audiogram manifest\n"},
  };
  for (const Case& c : cases) {
    RunResult run = runProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

// Text that parses as JSON but is not an object gets the fixed message. Text that does not parse
// gets a message from the parser, so only its "parse error" part is checked.
TEST(AudiogramManifest, RefusesTextThatIsNotAJsonObject) {
  ScopedTempDir dir;
  writeText(dir.file("array.json"), "[1, 2]");
  RunResult run = runProgram({"render", dir.file("array.json")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Audiogram manifest must be a JSON object\n");

  writeText(dir.file("broken.json"), "{\"schemaVersion\": 3,");
  run = runProgram({"render", dir.file("broken.json")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("parse error"), std::string::npos) << run.err;
}

TEST(AudiogramManifest, ASignalDuringValidationLeavesTheFailureButExitsWith130) {
  ScopedTempDir dir;
  std::string fifo = dir.file("manifest.fifo");
  // Opening a FIFO for reading blocks until a writer opens it, which holds the program at a known
  // point.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult run = runProgram({"render", fifo}, nullptr, [&](int pid) {
    // The program waits in opening the manifest until a writer comes; its
    // handlers are installed by then.
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    // Polls the kernel's wait channel every 10 ms, for up to 60 seconds, until the program sleeps
    // in the FIFO open.
    for (int i = 0; i < 6000 && readText(wchan) != "wait_for_partner"; ++i) usleep(10000);
    EXPECT_EQ(readText(wchan), "wait_for_partner");
    // SIGINT arrives before the manifest. Writing "[1]" then unblocks the open, the temporary
    // stream's close at the end of the statement gives end of file, and validation still runs to
    // its failure.
    kill(pid, SIGINT);
    std::ofstream(fifo) << "[1]";
  });
  // 130 is 128 plus SIGINT's number, 2: the signal sets the exit code while the validation message
  // is kept.
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.err, "Audiogram manifest must be a JSON object\n");
}

// Each case changes a rendering manifest and names the one message the
// render then fails with (exit code 1, nothing on standard output).
struct Refusal {
  // name becomes the instantiated test's name.
  const char* name;
  std::function<void(Json& manifest, const ScopedTempDir& dir)> change;
  std::string message;
};

class AudiogramRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(AudiogramRefusals, FailsWithItsMessage) {
  const Refusal& refusal = GetParam();
  ScopedTempDir dir;
  // Two frames keep short any case that gets past validation.
  Json manifest = makeManifest(dir, 1080, 1080, 2);
  refusal.change(manifest, dir);
  RunResult run = renderManifest(dir, manifest);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, refusal.message + "\n");
  EXPECT_EQ(run.out, "");
}

// Returns a reference so the lambdas edit the manifest's layout in place.
Json& layoutOf(Json& manifest) { return manifest["layout"]; }

// The single-value cases mark limits. safeInsetX may reach 540, half of 1080, but not 540.5, and a
// timeBaselineY of 63 lies above the 64 inset. A badge at x 900 ends at 1120, past 1080 - 64 =
// 1016. Bars must stay within 0 to 1, so 1.0001 and -0.1 both fail.
const Refusal kRefusals[] = {
    {"SchemaVersionTwo", [](Json& m, const ScopedTempDir&) { m["schemaVersion"] = 2; }, "Unsupported manifest schema"},
    {"SchemaVersionString", [](Json& m, const ScopedTempDir&) { m["schemaVersion"] = "3"; },
     "schemaVersion is invalid"},
    {"MissingBarsReadBeforeFixedValues",
     [](Json& m, const ScopedTempDir&) {
       // With bars missing and an unsupported width, the bars message wins, so bars is read before
       // the fixed values are compared.
       m["width"] = 1000;
       m.erase("bars");
     },
     "bars is invalid"},
    {"UnsupportedWidth", [](Json& m, const ScopedTempDir&) { m["width"] = 1000; },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"FractionalFramesPerSecond", [](Json& m, const ScopedTempDir&) { m["framesPerSecond"] = 30.5; },
     "framesPerSecond is invalid"},
    {"WholeFloatFramesPerSecondIsAccepted",
     [](Json& m, const ScopedTempDir&) {
       // A whole-number float such as 30.0 passes as 30; the unknown badge label then fails, which
       // shows it passed.
       m["framesPerSecond"] = 30.0;
       m["badgeLabel"] = "Podcast";
     },
     "Audiogram badge label is invalid"},
    {"TrueCountsAsOne", [](Json& m, const ScopedTempDir&) { m["sourceChannelCount"] = true; },
     "Source WAV metadata does not match the manifest"},
    {"EmptyTitle", [](Json& m, const ScopedTempDir&) { m["title"] = ""; }, "title is invalid"},
    // Refused as soon as no size can fit it: the fit stops laying out a block
    // once it cannot fit any more.
    {"MillionLetterTitle", [](Json& m, const ScopedTempDir&) { m["title"] = std::string(1000000, 'A'); },
     "Audiogram title does not fit its layout"},
    // A line of more text than any frame can show is never wholly visible,
    // though none of it has a width.
    {"MillionZeroWidthSpaceTitle",
     [](Json& m, const ScopedTempDir&) {
       // U+200B has no width, yet a million of them still cannot all be shown on one frame.
       std::string title;
       for (int i = 0; i < 1000000; ++i) title += "\u200b";
       m["title"] = title;
     },
     "Audiogram title does not fit its layout"},
    {"EmptySubtitleIsAccepted",
     [](Json& m, const ScopedTempDir&) {
       // An empty subtitle passes, and a lower-case "song" then fails as an unknown label.
       m["subtitle"] = "";
       m["badgeLabel"] = "song";
     },
     "Audiogram badge label is invalid"},
    {"NegativeTrimStart", [](Json& m, const ScopedTempDir&) { m["trimStartFrame"] = -1; }, "trimStartFrame is invalid"},
    {"EmptyTrim", [](Json& m, const ScopedTempDir&) { m["trimStartFrame"] = 24000; },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"TrimPastSourceFrameCount", [](Json& m, const ScopedTempDir&) { m["trimEndFrame"] = 24001; },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"ThreeChannels", [](Json& m, const ScopedTempDir&) { m["sourceChannelCount"] = 3; },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"WrongBarCount", [](Json& m, const ScopedTempDir&) { layoutOf(m)["barCount"] = 47; },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"MissingBarCount", [](Json& m, const ScopedTempDir&) { layoutOf(m).erase("barCount"); }, "barCount is invalid"},
    {"MissingBarCountAfterAnotherFixedValueFails",
     [](Json& m, const ScopedTempDir&) {
       // With barCount missing and audioBitRate changed, the fixed-value message comes out instead
       // of the barCount one.
       layoutOf(m).erase("barCount");
       m["audioBitRate"] = 128000;
     },
     "Audiogram manifest contains unsupported rendering parameters"},
    {"BarAboveOne", [](Json& m, const ScopedTempDir&) { m["bars"][3] = 1.0001; }, "Audiogram waveform bar is invalid"},
    {"BarBelowZero", [](Json& m, const ScopedTempDir&) { m["bars"][3] = -0.1; }, "Audiogram waveform bar is invalid"},
    {"BarNotANumber", [](Json& m, const ScopedTempDir&) { m["bars"][3] = "0.5"; }, "Audiogram waveform bar is invalid"},
    {"RectangleWidthZero", [](Json& m, const ScopedTempDir&) { layoutOf(m)["badge"]["width"] = 0; },
     "width is invalid"},
    {"RectangleXTooLarge", [](Json& m, const ScopedTempDir&) { layoutOf(m)["title"]["x"] = 10000.5; }, "x is invalid"},
    {"SafeInsetPastHalfWidth", [](Json& m, const ScopedTempDir&) { layoutOf(m)["safeInsetX"] = 540.5; },
     "safeInsetX is invalid"},
    {"SafeInsetOfHalfWidthIsAccepted", [](Json& m, const ScopedTempDir&) { layoutOf(m)["safeInsetX"] = 540; },
     "Audiogram layout leaves the safe area"},
    {"FontSizeTooLarge", [](Json& m, const ScopedTempDir&) { layoutOf(m)["titleFontSize"] = 501; },
     "titleFontSize is invalid"},
    {"TimeBaselineAboveInset", [](Json& m, const ScopedTempDir&) { layoutOf(m)["timeBaselineY"] = 63; },
     "timeBaselineY is invalid"},
    {"BarWidthTooThin", [](Json& m, const ScopedTempDir&) { layoutOf(m)["barWidth"] = 0.05; }, "barWidth is invalid"},
    {"BadgeOutsideSafeArea", [](Json& m, const ScopedTempDir&) { layoutOf(m)["badge"]["x"] = 900; },
     "Audiogram layout leaves the safe area"},
    {"WaveformTooHighOnWideFrame",
     [](Json& m, const ScopedTempDir&) {
       // On a 1920-wide frame a waveform top at 755 is refused, while 756 passes in the next case.
       m["width"] = 1920;
       layoutOf(m)["waveform"]["y"] = 755;
     },
     "Audiogram layout leaves the safe area"},
    {"WaveformAtItsLowestTopIsAccepted",
     [](Json& m, const ScopedTempDir&) {
       m["width"] = 1920;
       layoutOf(m)["waveform"]["y"] = 756;
       m["badgeLabel"] = "Podcast";
     },
     "Audiogram badge label is invalid"},
    {"UnknownBadgeLabel", [](Json& m, const ScopedTempDir&) { m["badgeLabel"] = "Podcast"; },
     "Audiogram badge label is invalid"},
    {"PaletteColourOneDigitShort", [](Json& m, const ScopedTempDir&) { m["palette"]["end"] = "#12345"; },
     "Audiogram palette color is invalid"},
    {"PaletteColourWithoutHash", [](Json& m, const ScopedTempDir&) { m["palette"]["start"] = "1A2B6D0"; },
     "Audiogram palette color is invalid"},
    {"PaletteColourNotHex", [](Json& m, const ScopedTempDir&) { m["palette"]["start"] = "#1A2B6G"; },
     "Audiogram palette color is invalid"},
    {"PaletteColourWithHexPrefixIsAccepted",
     [](Json& m, const ScopedTempDir&) {
       // This colour passes the palette check; the relative source path then fails.
       m["palette"]["start"] = "#0x1234";
       m["sourceWavePath"] = "source.wav";
     },
     "Source audio must be absolute"},
    {"MissingSource", [](Json& m, const ScopedTempDir& d) { m["sourceWavePath"] = d.file("none.wav"); },
     "Source audio is unavailable"},
    {"SourceIsADirectory", [](Json& m, const ScopedTempDir& d) { m["sourceWavePath"] = d.path().string(); },
     "Source audio must be a regular file"},
    {"BrandIsASymbolicLink",
     [](Json& m, const ScopedTempDir& d) {
       // The link points at the real brand image, so only its being a link is refused.
       EXPECT_EQ(symlink(d.file("brand.png").c_str(), d.file("link.png").c_str()), 0);
       m["brandPath"] = d.file("link.png");
     },
     "Brand resource must be a regular file"},
    {"FourFonts", [](Json& m, const ScopedTempDir&) { m["fontPaths"].erase(4); },
     "Audiogram font resources are invalid"},
    {"EmptyFontPath", [](Json& m, const ScopedTempDir&) { m["fontPaths"][2] = ""; },
     "Audiogram font resource is invalid"},
    {"RelativeFontPath", [](Json& m, const ScopedTempDir&) { m["fontPaths"][2] = "geist.ttf"; },
     "Font resource must be absolute"},
    {"RelativeOutput", [](Json& m, const ScopedTempDir&) { m["outputPath"] = "out.mp4"; },
     "Output video must be absolute"},
    {"OutputIsADirectory", [](Json& m, const ScopedTempDir& d) { m["outputPath"] = d.path().string(); },
     "Output video must be a regular file"},
    {"OutputIsASymbolicLink",
     [](Json&, const ScopedTempDir& d) {
       // out.mp4, which the manifest already names, becomes a link to a file that does not exist.
       EXPECT_EQ(symlink(d.file("elsewhere.mp4").c_str(), d.file("out.mp4").c_str()), 0);
     },
     "Output video must be a regular file"},
    {"SourceRateDiffersFromItsHeader", [](Json& m, const ScopedTempDir&) { m["sourceSampleRateHz"] = 48001; },
     "Source WAV metadata does not match the manifest"},
    {"SourceIsNotAudio",
     [](Json& m, const ScopedTempDir& d) {
       // Text under a .wav name holds no audio stream.
       std::ofstream(d.file("text.wav")) << "not audio";
       m["sourceWavePath"] = d.file("text.wav");
     },
     "Source WAV must contain one audio track"},
    {"SourceIs24Bit",
     [](Json& m, const ScopedTempDir& d) {
       // Same rate, channels and frames as the manifest, but with 24-bit samples.
       writeWave(d.file("deep.wav"), WaveSpec{48000, 2, 24000, 24});
       m["sourceWavePath"] = d.file("deep.wav");
     },
     "Source audio is not the expected PCM16 WAV"},
    {"SourceEndsBeforeTheTrim",
     [](Json& m, const ScopedTempDir& d) {
       // The file holds only 12000 frames, while the trim ends at 24000.
       WaveSpec spec;
       spec.frames = 12000;
       spec.claimedFrames = 12000;
       writeWave(d.file("short.wav"), spec);
       m["sourceWavePath"] = d.file("short.wav");
     },
     "Source audio ended before the saved trim"},
    {"BrandWithOpaqueCorner",
     [](Json& m, const ScopedTempDir& d) {
       // A single opaque corner pixel on an otherwise valid mark is refused.
       writeBrandPng(d.file("corner.png"), BrandKind::opaqueCorner);
       m["brandPath"] = d.file("corner.png");
     },
     "The brand resource must be a white mark on a transparent background"},
    {"BrandOf999Pixels",
     [](Json& m, const ScopedTempDir& d) {
       // A white rectangle of 27 × 37 = 999 pixels is refused.
       writeBrandPng(d.file("small.png"), BrandKind::smallMark);
       m["brandPath"] = d.file("small.png");
     },
     "The brand resource must be a white mark on a transparent background"},
    {"GreyBrand",
     [](Json& m, const ScopedTempDir& d) {
       // A grey mark at 128 instead of white is refused.
       writeBrandPng(d.file("grey.png"), BrandKind::greyMark);
       m["brandPath"] = d.file("grey.png");
     },
     "The brand resource must be a white mark on a transparent background"},
    {"BrandOfWrongSize",
     [](Json& m, const ScopedTempDir& d) {
       // One pixel too wide: 513 by 512.
       writeBrandPng(d.file("wide.png"), BrandKind::whiteMark, 513, 512);
       m["brandPath"] = d.file("wide.png");
     },
     "The brand resource must be a 512 by 512 image"},
    {"BrandNotAnImage",
     [](Json& m, const ScopedTempDir& d) {
       std::ofstream(d.file("brand.txt")) << "not an image";
       m["brandPath"] = d.file("brand.txt");
     },
     "Could not decode the brand resource"},
    {"FontFileNotAFont",
     [](Json& m, const ScopedTempDir& d) {
       std::ofstream(d.file("font.ttf")) << "not a font";
       m["fontPaths"][1] = d.file("font.ttf");
     },
     "Could not load an audiogram font resource"},
    {"Woff2CutShort",
     [](Json& m, const ScopedTempDir& d) {
       // Keeps only the first half of the first WOFF2 file.
       std::string woff2 = readText(m["fontPaths"][0]);
       writeText(d.file("cut.woff2"), woff2.substr(0, woff2.size() / 2));
       m["fontPaths"][0] = d.file("cut.woff2");
     },
     "Could not load an audiogram font resource"},
    {"Woff2ClaimingFourGibibytes",
     [](Json& m, const ScopedTempDir& d) {
       // The rest of the file stays intact; only the size field named below changes.
       std::string woff2 = readText(m["fontPaths"][0]);
       woff2.replace(16, 4, "\xff\xff\xff\xf0");  // totalSfntSize
       writeText(d.file("huge.woff2"), woff2);
       m["fontPaths"][0] = d.file("huge.woff2");
     },
     "Could not load an audiogram font resource"},
    {"WoffCutShort",
     [](Json& m, const ScopedTempDir& d) {
       // The first font is decoded to TrueType, repacked as WOFF 1.0 and cut in half, so the WOFF
       // loader is tested like the WOFF2 one.
       std::string woff = woffFromTrueType(trueTypeFromWoff2(m["fontPaths"][0]));
       writeText(d.file("cut.woff"), woff.substr(0, woff.size() / 2));
       m["fontPaths"][0] = d.file("cut.woff");
     },
     "Could not load an audiogram font resource"},
    {"FontWithoutGeistWeights",
     [](Json& m, const ScopedTempDir&) { m["fontPaths"][3] = geistFontPath("geist-latin-wght-italic.woff2"); },
     "Audiogram font resource is missing a required weight"},
    {"FontsWithoutCyrillic",
     [](Json& m, const ScopedTempDir&) {
       // All five paths become the Latin subset, so the cascade lacks the other scripts.
       for (int i = 1; i < 5; ++i) m["fontPaths"][i] = m["fontPaths"][0];
     },
     "Audiogram font cascade is incomplete"},
};

// Test names come from Refusal::name, so each name must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Table, AudiogramRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// An existing out.mp4 makes writer creation fail. Its text must stay unchanged, and no temporary
// audio file may remain beside it.
TEST(AudiogramOutputFiles, AnExistingOutputIsNeverReplacedOrRemoved) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 2);
  writeText(dir.file("out.mp4"), "the user's file");
  RunResult run = renderManifest(dir, manifest);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Could not create the MP4 writer\n");
  EXPECT_EQ(readText(dir.file("out.mp4")), "the user's file");
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

}  // namespace
}  // namespace audiogram_test
