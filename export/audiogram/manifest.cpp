/*
 * Turns the manifest file into a RenderManifest and rejects any manifest this renderer can't draw
 * exactly. readRenderManifest first reads the strings, the twelve integers through kIntegerKeys,
 * and the palette, layout, bars and font sections. It then checks the fixed encoding parameters,
 * the bar values, the layout geometry, the badge label, both palette colours and every file path,
 * in that order. Because of that order, the first failing check decides the message.
 */
#include "export/audiogram/manifest.h"

#include <cmath>

#include "export/audiogram/failure.h"
#include "export/audiogram/manifest_file.h"
#include "export/audiogram/paths.h"

namespace audiogram {
namespace {

// Binds a manifest key to the RenderManifest member it fills and the minimum integerValue
// enforces, so one loop reads all twelve.
struct IntegerKey {
  const char* key;
  int64_t RenderManifest::*field;
  int64_t minimum;
};

// The twelve integers in reading order.
constexpr IntegerKey kIntegerKeys[] = {
    {"width", &RenderManifest::width, 1},
    {"height", &RenderManifest::height, 1},
    {"framesPerSecond", &RenderManifest::framesPerSecond, 1},
    {"totalFrames", &RenderManifest::totalFrames, 1},
    {"videoBitRate", &RenderManifest::videoBitRate, 1},
    {"audioSampleRate", &RenderManifest::audioSampleRate, 1},
    {"audioBitRate", &RenderManifest::audioBitRate, 1},
    {"sourceSampleRateHz", &RenderManifest::sourceSampleRateHz, 1},
    {"sourceChannelCount", &RenderManifest::sourceChannelCount, 1},
    {"sourceFrameCount", &RenderManifest::sourceFrameCount, 1},
    {"trimStartFrame", &RenderManifest::trimStartFrame, 0},
    {"trimEndFrame", &RenderManifest::trimEndFrame, 1},
};

bool isSupportedFrameSize(int64_t width, int64_t height) {
  // Square 1080, portrait 1080x1920 and landscape 1920x1080 are the only frame sizes.
  return (width == 1080 && height == 1080) || (width == 1080 && height == 1920) || (width == 1920 && height == 1080);
}

bool fixedValuesHold(const RenderManifest& m, const Json& layout) {
  // The trim bounds must form a non-empty window inside the source, e.g. start 0 and end 48000
  // with 96000 source frames.
  bool ok = isSupportedFrameSize(m.width, m.height) && m.framesPerSecond == 30 && m.videoBitRate == 8000000 &&
            m.audioSampleRate == 48000 && m.audioBitRate == 192000 &&
            (m.sourceChannelCount == 1 || m.sourceChannelCount == 2) && m.trimStartFrame >= 0 &&
            m.trimStartFrame < m.trimEndFrame && m.trimEndFrame <= m.sourceFrameCount && !m.bars->empty();
  if (!ok) return false;
  // A barCount below 1 throws "barCount is invalid" rather than returning false; otherwise it must
  // equal the number of bars exactly.
  int64_t barCount = integerValue(layout, "barCount", 1);
  return static_cast<uint64_t>(barCount) == m.bars->size();
}

// The rectangle must lie wholly inside the frame shrunk by the insets on every side.
bool insideSafeArea(const Rect& r, const RenderManifest& m, double insetX, double insetY) {
  return r.x >= insetX && r.y >= insetY && r.x + r.width <= static_cast<double>(m.width) - insetX &&
         r.y + r.height <= static_cast<double>(m.height) - insetY;
}

void validateLayout(const RenderManifest& m) {
  const Json& layout = *m.layout;
  Rect rects[6];
  const char* names[6] = {"brand", "brandName", "badge", "title", "subtitle", "waveform"};
  for (int i = 0; i < 6; ++i) rects[i] = rectFromManifest(dictionaryValue(layout, names[i]));
  double width = static_cast<double>(m.width);
  double height = static_cast<double>(m.height);
  // Integer division caps each inset at half the frame side, e.g. 540 for 1080 pixels.
  double insetX = doubleValue(layout, "safeInsetX", 1, static_cast<double>(m.width / 2));
  double insetY = doubleValue(layout, "safeInsetY", 1, static_cast<double>(m.height / 2));
  // These values are only range-checked here; the results are discarded.
  for (const char* key : {"brandFontSize", "badgeFontSize", "titleFontSize", "subtitleFontSize"}) {
    doubleValue(layout, key, 1, 500);
  }
  // The time text's baseline must lie between the top and bottom insets.
  doubleValue(layout, "timeBaselineY", insetY, height - insetY);
  doubleValue(layout, "timeFontSize", 1, 500);
  doubleValue(layout, "barGap", 0, 100);
  doubleValue(layout, "barWidth", 0.1, 100);

  bool ok = true;
  // The five rectangles other than the waveform must sit inside the safe area; the waveform is
  // checked separately below.
  for (int i = 0; i < 5; ++i) ok = ok && insideSafeArea(rects[i], m, insetX, insetY);
  const Rect& wave = rects[5];
  // The waveform must start low in the frame: round(1920 * 0.75) = 1440 for portrait, round(1080 *
  // 0.7) = 756 for square and landscape; beyond that its top needs no inset.
  double waveTop = std::round(height * (m.height > m.width ? 0.75 : 0.7));
  ok = ok && wave.x >= insetX && wave.x + wave.width <= width - insetX && wave.y + wave.height <= height - insetY &&
       wave.y >= waveTop;
  if (!ok) fail("Audiogram layout leaves the safe area");
}

}  // namespace

RenderManifest readRenderManifest(const std::string& path) {
  Json document = parseManifestFile(path);
  // integerValue already rejects versions below 1; only version 3 is read.
  if (integerValue(document, "schemaVersion", 1) != 3) fail("Unsupported manifest schema");

  RenderManifest m;
  m.sourceWavePath = stringValue(document, "sourceWavePath", false);
  m.outputPath = stringValue(document, "outputPath", false);
  m.brandPath = stringValue(document, "brandPath", false);
  m.title = stringValue(document, "title", false);
  m.badgeLabel = stringValue(document, "badgeLabel", false);
  // make_shared builds a separate const Json from the member, so each section outlives the parsed
  // document and copies of the manifest share it.
  m.fontPaths = std::make_shared<const Json>(arrayValue(document, "fontPaths"));
  m.subtitle = stringValue(document, "subtitle", true);
  // Pointer-to-member assignment fills each field in table order, so a failure names the first bad
  // key in that order.
  for (const IntegerKey& integer : kIntegerKeys) {
    m.*integer.field = integerValue(document, integer.key, integer.minimum);
  }
  m.palette = std::make_shared<const Json>(dictionaryValue(document, "palette"));
  m.layout = std::make_shared<const Json>(dictionaryValue(document, "layout"));
  m.bars = std::make_shared<const Json>(arrayValue(document, "bars"));

  if (!fixedValuesHold(m, *m.layout)) fail("Audiogram manifest contains unsupported rendering parameters");
  for (const Json& bar : *m.bars) {
    if (!isJsonNumber(bar)) fail("Audiogram waveform bar is invalid");
    double value = jsonNumber(bar);
    // Each bar must lie in 0..1 inclusive; booleans pass as 0 or 1.
    if (!(value >= 0 && value <= 1)) fail("Audiogram waveform bar is invalid");
  }
  validateLayout(m);

  // The badge must equal one of these labels exactly, compared case-sensitively.
  static const char* kBadgeLabels[] = {"Song", "Sample", "Sound FX", "Ringtone", "Alarm"};
  bool knownBadge = false;
  for (const char* label : kBadgeLabels) knownBadge = knownBadge || m.badgeLabel == label;
  if (!knownBadge) fail("Audiogram badge label is invalid");

  // Called only to validate the two palette colours; the results are discarded.
  colorFromHex(stringValue(*m.palette, "start", false));
  colorFromHex(stringValue(*m.palette, "end", false));

  assertPrivateAbsolutePath(m.sourceWavePath, "Source audio", true);
  assertPrivateAbsolutePath(m.brandPath, "Brand resource", true);
  // Exactly five font paths, each a non-empty string.
  if (m.fontPaths->size() != 5) fail("Audiogram font resources are invalid");
  for (const Json& fontPath : *m.fontPaths) {
    if (!fontPath.is_string() || fontPath.get_ref<const std::string&>().empty()) {
      fail("Audiogram font resource is invalid");
    }
    assertPrivateAbsolutePath(fontPath.get<std::string>(), "Font resource", true);
  }
  assertPrivateAbsolutePath(m.outputPath, "Output video", false);
  return m;
}

}  // namespace audiogram
