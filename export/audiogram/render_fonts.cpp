/*
 * Builds the render's fonts from the manifest's catalog and layout sizes, then lowers the title
 * size until the title fits its frame.
 */
#include "export/audiogram/render_fonts.h"

#include "export/audiogram/cancellation.h"
#include "export/audiogram/failure.h"
#include "export/audiogram/text_block.h"

namespace audiogram {

RenderFonts makeRenderFonts(const RenderManifest& manifest) {
  FontCatalog catalog = FontCatalog::load(*manifest.fontPaths);
  catalog.testCascade();
  const Json& layout = *manifest.layout;
  RenderFonts fonts;
  fonts.brand = catalog.create(FontWeight::semiBold, doubleValue(layout, "brandFontSize", 1, 500), false);
  fonts.badge = catalog.create(FontWeight::semiBold, doubleValue(layout, "badgeFontSize", 1, 500), false);
  fonts.subtitle = catalog.create(FontWeight::regular, doubleValue(layout, "subtitleFontSize", 1, 500), false);
  fonts.time = catalog.create(FontWeight::medium, doubleValue(layout, "timeFontSize", 1, 500), true);
  AudiogramFont titleBase = catalog.create(FontWeight::semiBold, doubleValue(layout, "titleFontSize", 1, 500), false);

  double startSize = titleBase.size();
  Rect frame = titleDrawingFrame(layout);
  // Tries sizes one unit apart down to 60% of the starting size; a start of 50 tries 50, 49, and
  // so on down to 30.
  for (double size = startSize; size >= 0.6 * startSize; size -= 1) {
    failIfCancelled();
    AudiogramFont candidate = titleBase.withSize(size);
    // A null context only measures, so nothing is drawn while searching.
    bool fits = textBlockFitsAndDraw(nullptr, manifest.title, candidate, frame, 1.04, -0.045, 1);
    failIfCancelled();
    if (fits) {
      fonts.title = candidate;
      return fonts;
    }
  }
  // Reached only when no size in the range fits.
  fail("Audiogram title does not fit its layout");
}

}  // namespace audiogram
