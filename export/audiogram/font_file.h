#pragma once

#include <string>

namespace audiogram {

// The path through which FreeType, HarfBuzz and fontconfig read one manifest
// font file. TrueType and OpenType files (and collections of them) are read
// as given. A WOFF or WOFF2 file, which HarfBuzz cannot read, is decoded in
// memory and read through "/proc/self/fd/N", so a render writes no file for
// it. Anything else, or a WOFF or WOFF2 file that does not decode, fails with
// "Could not load an audiogram font resource".
std::string fontFileForTextSystem(const std::string& path);

}  // namespace audiogram
