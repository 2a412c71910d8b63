#pragma once

#include "export/audiogram/brand_image.h"
#include "export/audiogram/created_file.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/render_fonts.h"

namespace audiogram {

// Writes the MP4 at the manifest's output path: a video worker draws and
// encodes the frames, an audio worker copies the temporary file's AAC packets
// unchanged. Prints the complete line once the file is finished.
void writeAudiogramMp4(const RenderManifest& manifest, const RenderFonts& fonts, const ScopedImage& brandImage,
                       const ScopedTemporaryFile& temporaryAudio);

}  // namespace audiogram
