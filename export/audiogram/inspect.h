#pragma once

#include <string>

namespace audiogram {

// Probes a rendered audiogram and prints its facts as one JSON line.
void inspectRenderedAudiogram(const std::string& path);

}  // namespace audiogram
