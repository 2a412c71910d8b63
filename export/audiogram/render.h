#pragma once

#include <string>

namespace audiogram {

// The "render" command: manifest, source check, brand image, fonts, the
// temporary AAC file and the MP4 file, in that order.
void render(const std::string& manifestPath);

}  // namespace audiogram
