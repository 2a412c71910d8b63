#pragma once

#include "export/audiogram/created_file.h"
#include "export/audiogram/manifest.h"

namespace audiogram {

// The source must be one linear PCM track of the manifest's rate and channels.
void checkSourceWave(const RenderManifest& manifest);

// Cuts the trim from the source into an AAC (M4A) file at the temporary path,
// followed by the alignment padding.
void writeTemporaryAac(const RenderManifest& manifest, ScopedTemporaryFile& temporaryFile);

}  // namespace audiogram
