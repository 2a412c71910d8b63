/*
 * Runs the render command as one straight sequence, and each check can fail the run before the
 * costlier steps after it begin.
 */
#include "export/audiogram/render.h"

#include "export/audiogram/brand_image.h"
#include "export/audiogram/created_file.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/mp4_writer.h"
#include "export/audiogram/render_fonts.h"
#include "export/audiogram/source_audio.h"

namespace audiogram {

void render(const std::string& manifestPath) {
  RenderManifest manifest = readRenderManifest(manifestPath);
  checkSourceWave(manifest);
  ScopedImage brandImage = checkBrandImage(manifest.brandPath);
  RenderFonts fonts = makeRenderFonts(manifest);
  // The temporary file lives until render returns, so the MP4 writer can still read the AAC
  // written into it.
  ScopedTemporaryFile temporaryAudio(true);
  writeTemporaryAac(manifest, temporaryAudio);
  writeAudiogramMp4(manifest, fonts, brandImage, temporaryAudio);
}

}  // namespace audiogram
