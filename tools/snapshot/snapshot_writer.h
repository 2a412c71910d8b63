#pragma once

#include <optional>
#include <string>

#include "tools/snapshot/frame_model.h"
#include "tools/snapshot/snapshot_layout.h"

namespace corvane::snapshot {

// A realistic frame model in place of the tiny generation model of the small
// or the base model id, for timing live sessions.
struct FrameModelSlot {
  bool base = false;
  FrameModelConfig config;
};

// Writes a complete snapshot under root (created when missing). Deterministic.
bool WriteSnapshot(const std::string& root, std::string* error,
                   const std::optional<FrameModelSlot>& frame_model = std::nullopt);

}  // namespace corvane::snapshot
