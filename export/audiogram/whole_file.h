#pragma once

#include <cstddef>
#include <string>

namespace audiogram {

// Reads the whole file at path into contents; false when it cannot be read or
// holds more than maximumBytes.
bool readWholeFile(const std::string& path, std::size_t maximumBytes, std::string* contents);

}  // namespace audiogram
