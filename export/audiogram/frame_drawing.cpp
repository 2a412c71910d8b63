/*
 * Paints one complete audiogram frame with cairo. drawAudiogramFrame turns the frame index into a
 * progress from 0 to 1. It then paints in a fixed back-to-front order: the background (a flat
 * colour, or a gradient with a moving glow), brand image, brand name, badge, title, subtitle,
 * waveform bars with playhead, and running time. Rectangles, limits and positions are read from
 * the manifest's layout dictionary, text is fitted and drawn by the text block helpers, and every
 * error goes through fail.
 */
#include "export/audiogram/frame_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <pango/pangocairo.h>

#include "export/audiogram/background_fill.h"
#include "export/audiogram/failure.h"
#include "export/audiogram/text_block.h"

namespace audiogram {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Everything below works top-down, as cairo does; points the drawing defines
// bottom-up are converted where they are made.

void addRoundedRect(cairo_t* context, double x, double y, double width, double height, double radius) {
  // The radius is capped at half of either side; for example, a 40 × 10 rectangle asked for radius
  // 20 gets 5, which makes a pill shape.
  radius = std::min({radius, width / 2, height / 2});
  cairo_new_sub_path(context);
  cairo_arc(context, x + width - radius, y + radius, radius, -kPi / 2, 0);
  cairo_arc(context, x + width - radius, y + height - radius, radius, 0, kPi / 2);
  cairo_arc(context, x + radius, y + height - radius, radius, kPi / 2, kPi);
  cairo_arc(context, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(context);
}

void drawBackground(cairo_t* context, double progress, const RenderManifest& manifest) {
  Color start = colorFromHex(stringValue(*manifest.palette, "start", false));
  Color end = colorFromHex(stringValue(*manifest.palette, "end", false));
  if (start.red == end.red && start.green == end.green && start.blue == end.blue) {
    // With identical colours the frame is overwritten with SOURCE, and OVER is restored for the
    // later layers.
    cairo_set_operator(context, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(context, start.red, start.green, start.blue);
    cairo_paint(context);
    cairo_set_operator(context, CAIRO_OPERATOR_OVER);
    return;
  }
  double width = static_cast<double>(manifest.width);
  double height = static_cast<double>(manifest.height);
  // The glow centre moves from (0.25W, 0.28H) at progress 0, through (0.5W, 0.62H) at 0.5, to
  // (0.75W, 0.28H) at 1, measured from the top.
  double centreX = (0.25 + 0.5 * progress) * width;
  double centreY = height - (0.72 - 0.34 * std::sin(kPi * progress)) * height;
  cairo_surface_t* surface = cairo_get_target(context);
  // Pending drawing is flushed before the pixels are written directly, and the surface is marked
  // dirty afterwards so cairo rereads them.
  cairo_surface_flush(surface);
  fillGradientWithGlow(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                       cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), start, end,
                       centreX, centreY, 0.7 * width);
  cairo_surface_mark_dirty(surface);
}

void drawBrandImage(cairo_t* context, const Rect& rect, const ScopedImage& brandImage) {
  cairo_save(context);
  cairo_translate(context, rect.x, rect.y);
  // Scales the image to fill the rectangle, then paints it at 85% opacity; save and restore undo
  // the transform.
  cairo_scale(context, rect.width / cairo_image_surface_get_width(brandImage.get()),
              rect.height / cairo_image_surface_get_height(brandImage.get()));
  cairo_set_source_surface(context, brandImage.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(context, 0.85);
  cairo_restore(context);
}

void drawBadge(cairo_t* context, const Rect& rect, const std::string& label, const AudiogramFont& font) {
  addRoundedRect(context, rect.x, rect.y, rect.width, rect.height, rect.height / 2);
  cairo_set_source_rgba(context, 1, 1, 1, 0.1);
  cairo_fill(context);

  double size = font.size();
  PangoLayout* layout = makeTextLayout(label, font, 0.02, 0);
  PangoRectangle ink;
  pango_layout_get_extents(layout, &ink, nullptr);
  double inkX = static_cast<double>(ink.x) / PANGO_SCALE;
  double inkY = static_cast<double>(ink.y) / PANGO_SCALE;
  double inkWidth = static_cast<double>(ink.width) / PANGO_SCALE;
  double inkHeight = static_cast<double>(ink.height) / PANGO_SCALE;
  // The ink must leave 0.4 × size on each side and 0.2 × size above and below; for example, at
  // size 20 it may be at most width − 16 by height − 8. The layout is released before fail throws.
  if (inkWidth > rect.width - 0.8 * size || inkHeight > rect.height - 0.4 * size) {
    g_object_unref(layout);
    fail("Audiogram badge does not fit its layout");
  }
  // Centres the ink box, not the logical box, by subtracting the ink's own offset.
  cairo_move_to(context, rect.x + rect.width / 2 - (inkX + inkWidth / 2),
                rect.y + rect.height / 2 - (inkY + inkHeight / 2));
  cairo_set_source_rgba(context, 1, 1, 1, 0.8);
  pango_cairo_show_layout(context, layout);
  g_object_unref(layout);
}

// The blurred white shadow of the playhead: a line of the given width seen
// through a Gaussian of the blur's standard deviation, as a horizontal gradient.
void drawPlayheadGlow(cairo_t* context, double x, double top, double bottom, double lineWidth) {
  constexpr double kBlur = 12;
  double sigma = kBlur / 2;
  // The glow reaches three standard deviations past the line's edge, beyond which the coverage is
  // negligible; for example, width 4 gives 2 + 18 = 20.
  double reach = lineWidth / 2 + 3 * sigma;
  cairo_pattern_t* glow = cairo_pattern_create_linear(x - reach, 0, x + reach, 0);
  constexpr int kStops = 25;
  for (int i = 0; i < kStops; ++i) {
    double offset = -reach + 2 * reach * i / (kStops - 1);
    // This is the share of a Gaussian that falls within the line's width around this offset. At
    // offset 0, width 4 and sigma 6 it is erf(0.236) ≈ 0.26.
    double coverage = 0.5 * (std::erf((offset + lineWidth / 2) / (sigma * std::sqrt(2.0))) -
                             std::erf((offset - lineWidth / 2) / (sigma * std::sqrt(2.0))));
    cairo_pattern_add_color_stop_rgba(glow, static_cast<double>(i) / (kStops - 1), 1, 1, 1, coverage);
  }
  cairo_rectangle(context, x - reach, top, 2 * reach, bottom - top);
  cairo_set_source(context, glow);
  cairo_fill(context);
  cairo_pattern_destroy(glow);
}

void drawBars(cairo_t* context, double progress, const RenderManifest& manifest) {
  const Json& layout = *manifest.layout;
  Rect wave = rectFromManifest(dictionaryValue(layout, "waveform"));
  double gap = doubleValue(layout, "barGap", 0, 100);
  double barWidth = doubleValue(layout, "barWidth", 0.1, 100);
  // Progress is clamped to 1, so the playhead never passes the waveform's right edge.
  double playhead = wave.x + wave.width * std::min(progress, 1.0);
  double k = 0;
  for (const Json& bar : *manifest.bars) {
    // Bars are placed at a fixed step of barWidth + gap from the left edge, without being scaled
    // to the waveform's width.
    double x = wave.x + k * (barWidth + gap);
    // Each bar's height is its value times the waveform height, at least 4% of it, and bars are
    // centred vertically.
    double barHeight = wave.height * std::max(jsonNumber(bar), 0.04);
    double top = wave.y + (wave.height - barHeight) / 2;
    addRoundedRect(context, x, top, barWidth, barHeight, barWidth / 2);
    // A bar whose centre is at or left of the playhead is opaque; the others are drawn at 35%.
    cairo_set_source_rgba(context, 1, 1, 1, x + barWidth / 2 <= playhead ? 1.0 : 0.35);
    cairo_fill(context);
    k += 1;
  }

  // The playhead line is 0.35% of the frame width but at least 2; for example, a width of 1080
  // gives 3.78.
  double lineWidth = std::max(0.0035 * static_cast<double>(manifest.width), 2.0);
  double top = wave.y - 0.07 * wave.height;
  double bottom = wave.y + 1.07 * wave.height;
  drawPlayheadGlow(context, playhead, top, bottom, lineWidth);
  cairo_move_to(context, playhead, bottom);
  cairo_line_to(context, playhead, top);
  cairo_set_line_width(context, lineWidth);
  cairo_set_source_rgba(context, 1, 1, 1, 1);
  cairo_stroke(context);
}

void drawRunningTime(cairo_t* context, int64_t frameIndex, const RenderManifest& manifest, const AudiogramFont& font) {
  const Json& layout = *manifest.layout;
  // The total is the trimmed sample span divided by the sample rate; elapsed time is capped at it.
  // For example, 441000 samples at 44100 Hz give 10 s, and frame 150 at 30 fps reads "0:05:00 /
  // 0:10:00".
  double total = static_cast<double>(manifest.trimEndFrame - manifest.trimStartFrame) /
                 static_cast<double>(manifest.sourceSampleRateHz);
  double elapsed = std::min(static_cast<double>(frameIndex) / static_cast<double>(manifest.framesPerSecond), total);
  std::string text = formatRunningTime(elapsed) + " / " + formatRunningTime(total);
  PangoLayout* line = makeTextLayout(text, font, 0, 0);
  // Moving up by the layout's baseline places the text's baseline exactly on timeBaselineY.
  double baseline = static_cast<double>(pango_layout_get_baseline(line)) / PANGO_SCALE;
  double inset = doubleValue(layout, "safeInsetX", 1, static_cast<double>(manifest.width / 2));
  double baselineY = doubleValue(layout, "timeBaselineY", 0, static_cast<double>(manifest.height));
  cairo_move_to(context, inset, baselineY - baseline);
  cairo_set_source_rgba(context, 1, 1, 1, 0.9);
  pango_cairo_show_layout(context, line);
  g_object_unref(line);
}

}  // namespace

std::string formatRunningTime(double seconds) {
  // Clamped before the conversion, which would be undefined past the range.
  double whole = std::min(std::max(std::floor(seconds * 100), 0.0), 9.0e18);
  long hundredths = static_cast<long>(whole);
  char text[64];
  // For example, 75.5 s gives 7550 hundredths, which prints as "1:15:50".
  snprintf(text, sizeof text, "%ld:%02ld:%02ld", hundredths / 6000, (hundredths / 100) % 60, hundredths % 100);
  return text;
}

void drawAudiogramFrame(cairo_t* context, int64_t frameIndex, const RenderManifest& manifest, const RenderFonts& fonts,
                        const ScopedImage& brandImage) {
  const Json& layout = *manifest.layout;
  // With three or more frames, progress runs from 0 at the first frame to 1 at the last; for
  // example, frame 150 of 301 gives 0.5. With fewer frames the span is 1, so frame 1 is already at
  // 1.
  double span = manifest.totalFrames >= 3 ? static_cast<double>(manifest.totalFrames - 1) : 1.0;
  double progress = static_cast<double>(frameIndex) / span;

  drawBackground(context, progress, manifest);
  drawBrandImage(context, rectFromManifest(dictionaryValue(layout, "brand")), brandImage);
  textBlockFitsAndDraw(context, "Corvane", fonts.brand, rectFromManifest(dictionaryValue(layout, "brandName")), 1.04,
                       -0.025, 0.85);
  drawBadge(context, rectFromManifest(dictionaryValue(layout, "badge")), manifest.badgeLabel, fonts.badge);
  textBlockFitsAndDraw(context, manifest.title, fonts.title, titleDrawingFrame(layout), 1.04, -0.045, 1);
  textBlockFitsAndDraw(context, manifest.subtitle, fonts.subtitle,
                       rectFromManifest(dictionaryValue(layout, "subtitle")), 1.08, 0, 0.85);
  drawBars(context, progress, manifest);
  drawRunningTime(context, frameIndex, manifest, fonts.time);
}

}  // namespace audiogram
