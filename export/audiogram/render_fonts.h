#pragma once

#include "export/audiogram/font_catalog.h"
#include "export/audiogram/manifest.h"

namespace audiogram {

// The five fonts of a render.
struct RenderFonts {
  AudiogramFont brand;
  AudiogramFont badge;
  AudiogramFont title;
  AudiogramFont subtitle;
  AudiogramFont time;
};

// Loads the catalog, tests its cascade, makes the fonts and fits the title.
RenderFonts makeRenderFonts(const RenderManifest& manifest);

}  // namespace audiogram
