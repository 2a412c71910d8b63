#pragma once

#include <string>

#include "export/audiogram/json_readers.h"

namespace audiogram {

// Reads the manifest file and parses it; the top level must be an object.
Json parseManifestFile(const std::string& path);

}  // namespace audiogram
