#pragma once

#include <cstdint>

#include <cairo.h>

#include "export/audiogram/brand_image.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/render_fonts.h"

namespace audiogram {

// Draws frame frameIndex (from 0) completely onto the W x H surface of the
// context; fails only with "Audiogram badge does not fit its layout".
void drawAudiogramFrame(cairo_t* context, int64_t frameIndex, const RenderManifest& manifest, const RenderFonts& fonts,
                        const ScopedImage& brandImage);

// "m:ss:hh" of a time in seconds, minutes not limited to 59.
std::string formatRunningTime(double seconds);

}  // namespace audiogram
