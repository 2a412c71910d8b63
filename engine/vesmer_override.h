// The raw style token override: the single prompt "vesmer:" followed by
// twelve comma-separated integers sets the style tokens directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mlx_engine_impl.h"

namespace ilvarort::core::detail {

// True when the prompts are such an override and the request is done; the
// tokens are set only while the request is current.
bool ApplyOverride(MLXEngine::Impl& engine, const std::vector<std::string>& prompts, std::uint64_t request_id);

}  // namespace ilvarort::core::detail
