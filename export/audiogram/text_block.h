#pragma once

#include <string>
#include <string_view>

#include <cairo.h>

#include "export/audiogram/font_catalog.h"
#include "export/audiogram/json_readers.h"

namespace audiogram {

// Lays the text out in the rectangle (wrapped to its width, centred vertically,
// never taller than it) and tells whether all of it is visible; with a context
// it draws the visible lines in white at the given opacity.
bool textBlockFitsAndDraw(cairo_t* context, const std::string& text, const AudiogramFont& font, const Rect& rect,
                          double lineHeightMultiple, double kernFactor, double alpha);

// The title rectangle grown by the gap between title and subtitle.
Rect titleDrawingFrame(const Json& layout);

// A layout of the text in the font with the letter spacing (a multiple of the
// font size) and, when positive, a fixed line height (likewise).
PangoLayout* makeTextLayout(std::string_view text, const AudiogramFont& font, double kernFactor,
                            double lineHeightMultiple);

}  // namespace audiogram
