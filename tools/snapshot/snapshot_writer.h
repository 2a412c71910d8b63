#pragma once

#include <string>

#include "tools/snapshot/snapshot_layout.h"

namespace corvane::snapshot {

// Writes a complete snapshot under root (created when missing). Deterministic.
bool WriteSnapshot(const std::string& root, std::string* error);

}  // namespace corvane::snapshot
