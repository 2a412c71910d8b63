// Blending the prompt slots' embeddings into style tokens: a request's
// blend and the runner's re-blend share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/mlx_engine_impl.h"

namespace ilvarort::core::detail {

// The PCA data a blend adds: a request's copy, or the engine's own under the mutex.
struct PcaTerm {
  bool loaded;
  int count;
  const std::array<Embedding, kPromptSlotCount>& components;
  const std::array<float, kPromptSlotCount>& coefficients;
};

// (weight, slot) pairs in slot order.
using BlendList = std::vector<std::pair<float, int>>;

// The used slots below weight_count whose weight is positive.
BlendList WeightedSlots(const float* weights, std::size_t weight_count, const std::array<bool, kPromptSlotCount>& used);

// Blends the listed embeddings, each by its share of the list's total, adds
// the PCA term and quantises the result. False for an empty list, a total
// below min_total, or a failed quantiser run.
bool BlendAndQuantize(MLXEngine::Impl& engine, const BlendList& blend,
                      const std::array<Embedding, kPromptSlotCount>& embeddings, const PcaTerm& pca, float min_total,
                      std::vector<std::int32_t>& tokens);

}  // namespace ilvarort::core::detail
