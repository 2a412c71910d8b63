#include "export/audiogram/text_block.h"

#include <algorithm>
#include <cmath>

#include <pango/pangocairo.h>

namespace audiogram {

PangoLayout* makeTextLayout(const std::string& text, const AudiogramFont& font, double kernFactor,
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
  PangoLayout* layout = makeTextLayout(text, font, kernFactor, lineHeightMultiple);
  pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout, static_cast<int>(std::lround(rect.width * PANGO_SCALE)));

  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double suggestedHeight = static_cast<double>(logical.y + logical.height) / PANGO_SCALE;
  double blockHeight = std::min(std::ceil(suggestedHeight), rect.height);
  double blockTop = rect.y + std::max((rect.height - blockHeight) / 2, 0.0);

  // Only whole lines that end inside the block are visible, as in a text frame.
  bool fits = true;
  PangoLayoutIter* lines = pango_layout_get_iter(layout);
  do {
    PangoRectangle line;
    pango_layout_iter_get_line_extents(lines, nullptr, &line);
    double lineBottom = static_cast<double>(line.y + line.height) / PANGO_SCALE;
    if (lineBottom > blockHeight + 1e-6) {
      fits = false;
      break;
    }
    if (context) {
      double baseline = static_cast<double>(pango_layout_iter_get_baseline(lines)) / PANGO_SCALE;
      cairo_move_to(context, rect.x + static_cast<double>(line.x) / PANGO_SCALE, blockTop + baseline);
      cairo_set_source_rgba(context, 1, 1, 1, alpha);
      pango_cairo_show_layout_line(context, pango_layout_iter_get_line_readonly(lines));
    }
  } while (pango_layout_iter_next_line(lines));
  pango_layout_iter_free(lines);
  g_object_unref(layout);
  return fits;
}

Rect titleDrawingFrame(const Json& layout) {
  Rect title = rectFromManifest(dictionaryValue(layout, "title"));
  Rect subtitle = rectFromManifest(dictionaryValue(layout, "subtitle"));
  double gap = std::max(subtitle.y - (title.y + title.height), 0.0);
  return Rect{title.x, std::max(title.y - gap, 0.0), title.width, title.height + 2 * gap};
}

}  // namespace audiogram
