#include "export/audiogram/text_block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <pango/pangocairo.h>

#include "export/audiogram/cancellation.h"

namespace audiogram {
namespace {

// A block is laid out one window of text at a time, each window starting where
// a line of the whole block starts. Of a window that stops short of the end of
// the text, all lines but the last two are the block's own (later text can
// still change those two). So the cost follows the lines that can be visible,
// not the length of the text, and no window is long enough to overflow
// Pango's widths.
constexpr size_t kFirstWindowBytes = 256;
// A window this long that still holds fewer than three lines has a line of
// more text than any frame can show (a run of zero-width characters, say):
// that line is not wholly visible, and the walk ends there.
constexpr size_t kLongestWindowBytes = 65536;
constexpr int kUndecidedLines = 2;
// Pango lets a line's last glyph (a hyphen it inserts, say) pass the width by
// a fraction of a pixel.
constexpr int64_t kReachTolerance = PANGO_SCALE;

struct ScopedLayout {
  PangoLayout* layout = nullptr;
  explicit ScopedLayout(PangoLayout* made) : layout(made) {}
  ~ScopedLayout() { g_object_unref(layout); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;
};

struct VisibleLine {
  PangoLayoutLine* line;  // owned by its window's layout
  double x;
  double baseline;  // from the top of the block
};

// The sum of the line's glyph advances in Pango units, in 64 bits: Pango's
// own extents wrap around on very long lines.
int64_t lineAdvance(const PangoLayoutLine* line) {
  int64_t advance = 0;
  for (const GSList* run = line->runs; run; run = run->next) {
    const PangoGlyphString* glyphs = static_cast<const PangoGlyphItem*>(run->data)->glyphs;
    for (int i = 0; i < glyphs->num_glyphs; ++i) advance += glyphs->glyphs[i].geometry.width;
  }
  return advance;
}

// How far the line reaches from its start: its advance without the white
// space it ends in, which hangs past the edge as in any text frame.
int64_t lineReach(PangoLayout* layout, PangoLayoutLine* line) {
  int64_t advance = lineAdvance(line);
  const char* text = pango_layout_get_text(layout);
  const char* begin = text + line->start_index;
  const char* cut = begin + line->length;
  while (cut > begin) {
    const char* previous = g_utf8_find_prev_char(begin, cut);
    if (!previous || !g_unichar_isspace(g_utf8_get_char(previous))) break;
    cut = previous;
  }
  // Past this Pango's own positions are not to be trusted.
  if (cut == begin + line->length || advance > std::numeric_limits<int>::max() / 2) return advance;
  int reach = 0;
  pango_layout_line_index_to_x(line, static_cast<int>(cut - text), FALSE, &reach);
  return reach;
}

size_t characterBoundaryAtOrAfter(const std::string& text, size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

PangoLayout* makeTextLayout(std::string_view text, const AudiogramFont& font, double kernFactor,
                            double lineHeightMultiple) {
  PangoLayout* layout = pango_layout_new(font.context());
  pango_layout_set_font_description(layout, font.description());
  double size = font.size();
  PangoAttrList* attributes = pango_attr_list_new();
  if (kernFactor != 0) {
    pango_attr_list_insert(
        attributes, pango_attr_letter_spacing_new(static_cast<int>(std::lround(kernFactor * size * PANGO_SCALE))));
  }
  if (lineHeightMultiple > 0) {
    pango_attr_list_insert(attributes, pango_attr_line_height_new_absolute(
                                           static_cast<int>(std::lround(lineHeightMultiple * size * PANGO_SCALE))));
  }
  if (font.monospacedDigits()) pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

bool textBlockFitsAndDraw(cairo_t* context, const std::string& text, const AudiogramFont& font, const Rect& rect,
                          double lineHeightMultiple, double kernFactor, double alpha) {
  if (text.empty()) return true;
  const int layoutWidth = static_cast<int>(std::lround(rect.width * PANGO_SCALE));
  std::vector<std::unique_ptr<ScopedLayout>> windows;  // hold the visible lines
  std::vector<VisibleLine> visible;
  bool tooWide = false;
  bool tooTall = false;
  std::optional<double> textHeight;  // of the whole text, once its last line is reached
  double windowTop = 0;
  size_t start = 0;
  size_t windowBytes = kFirstWindowBytes;
  for (;;) {
    if (gCancelled.load()) return false;
    size_t end = characterBoundaryAtOrAfter(text, std::min(text.size(), start + windowBytes));
    bool reachesTheEnd = end == text.size();
    auto window = std::make_unique<ScopedLayout>(
        makeTextLayout(std::string_view(text).substr(start, end - start), font, kernFactor, lineHeightMultiple));
    PangoLayout* layout = window->layout;
    pango_layout_set_auto_dir(layout, FALSE);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, layoutWidth);
    int decided =
        reachesTheEnd ? pango_layout_get_line_count(layout) : pango_layout_get_line_count(layout) - kUndecidedLines;
    if (decided <= 0 && windowBytes >= kLongestWindowBytes) {
      tooWide = true;
      break;
    }
    if (decided <= 0) {
      windowBytes *= 2;
      continue;
    }

    // Only whole lines that end inside the rectangle are visible, as in a text
    // frame; and a line is wholly visible only when it is no wider than it.
    PangoLayoutIter* lines = pango_layout_get_iter(layout);
    for (int index = 0; index < decided; ++index, pango_layout_iter_next_line(lines)) {
      PangoRectangle extents;
      pango_layout_iter_get_line_extents(lines, nullptr, &extents);
      double bottom = windowTop + static_cast<double>(extents.y + extents.height) / PANGO_SCALE;
      if (bottom > rect.height + 1e-6) {
        tooTall = true;
        break;
      }
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(lines);
      if (lineReach(layout, line) > layoutWidth + kReachTolerance) {
        tooWide = true;
        if (!context) break;
      }
      double baseline = windowTop + static_cast<double>(pango_layout_iter_get_baseline(lines)) / PANGO_SCALE;
      visible.push_back({line, static_cast<double>(extents.x) / PANGO_SCALE, baseline});
    }
    // Without a context only the answer matters: the first miss settles it.
    bool settled = tooTall || (tooWide && !context);
    if (!settled && !reachesTheEnd) {
      PangoRectangle next;
      pango_layout_iter_get_line_extents(lines, nullptr, &next);
      windowTop += static_cast<double>(next.y) / PANGO_SCALE;
      start += static_cast<size_t>(pango_layout_iter_get_line_readonly(lines)->start_index);
    }
    pango_layout_iter_free(lines);
    windows.push_back(std::move(window));
    if (settled) break;
    if (reachesTheEnd) {
      PangoRectangle logical;
      pango_layout_get_extents(layout, nullptr, &logical);
      textHeight = windowTop + static_cast<double>(logical.y + logical.height) / PANGO_SCALE;
      break;
    }
  }

  if (context) {
    // A walk that ended early had more text than the rectangle holds.
    double blockHeight = textHeight ? std::min(std::ceil(*textHeight), rect.height) : rect.height;
    double blockTop = rect.y + std::max((rect.height - blockHeight) / 2, 0.0);
    cairo_set_source_rgba(context, 1, 1, 1, alpha);
    for (const VisibleLine& line : visible) {
      cairo_move_to(context, rect.x + line.x, blockTop + line.baseline);
      pango_cairo_show_layout_line(context, line.line);
    }
  }
  return !tooTall && !tooWide;
}

Rect titleDrawingFrame(const Json& layout) {
  Rect title = rectFromManifest(dictionaryValue(layout, "title"));
  Rect subtitle = rectFromManifest(dictionaryValue(layout, "subtitle"));
  double gap = std::max(subtitle.y - (title.y + title.height), 0.0);
  return Rect{title.x, std::max(title.y - gap, 0.0), title.width, title.height + 2 * gap};
}

}  // namespace audiogram
