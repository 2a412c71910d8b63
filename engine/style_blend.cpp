#include "engine/style_blend.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ilvarort::core {

namespace {

// C += E * f for every entry, each as one fused multiply-add.
void AddScaled(float* combined, const float* embedding, float factor) {
  for (int k = 0; k < kEmbeddingSize; ++k) combined[k] = std::fmaf(embedding[k], factor, combined[k]);
}

void AddPcaTerm(float* combined, const detail::PcaTerm& pca) {
  for (int l = 0; l < std::min(pca.count, kPromptSlotCount); ++l) {
    const float c = pca.coefficients[l];
    if (c == 0.0f) continue;
    for (int k = 0; k < kEmbeddingSize; ++k) combined[k] = std::fmaf(c, pca.components[l][k], combined[k]);
  }
}

// A re-blend whose weights add up to less than this keeps the tokens it has.
constexpr float kMinReblendTotal = 1e-4f;

}  // namespace

namespace detail {

BlendList WeightedSlots(const float* weights, std::size_t weight_count,
                        const std::array<bool, kPromptSlotCount>& used) {
  BlendList blend;
  for (int i = 0; i < kPromptSlotCount; ++i) {
    if (static_cast<std::size_t>(i) < weight_count && used[i] && weights[i] > 0.0f) {
      blend.emplace_back(weights[i], i);
    }
  }
  return blend;
}

// Blends the listed embeddings, each by its share of the list's total, adds
// the PCA term and quantises the result. False for an empty list, a total
// below min_total, or a failed quantiser run.
bool BlendAndQuantize(MLXEngine::Impl& engine, const BlendList& blend,
                      const std::array<Embedding, kPromptSlotCount>& embeddings, const PcaTerm& pca, float min_total,
                      std::vector<std::int32_t>& tokens) {
  float total = 0.0f;
  for (const auto& entry : blend) total += entry.first;
  if (blend.empty() || total < min_total) return false;
  Embedding combined{};
  for (const auto& [weight, slot] : blend) AddScaled(combined.data(), embeddings[slot].data(), weight / total);
  if (pca.loaded) AddPcaTerm(combined.data(), pca);
  return engine.quantize_embedding(combined.data(), tokens);
}

}  // namespace detail

int MLXEngine::Impl::reblend_vesmer_tokens(const float* weights, int weight_count, const float* pca_offsets,
                                           int offset_count) {
  if (!quantizer.loaded()) return 0;
  std::unique_lock<std::mutex> lock(prompt_mutex, std::try_to_lock);
  if (!lock.owns_lock() || worker_busy.load()) return 0;

  // Stored before the checks below, so a call that blends nothing still sets them.
  if (pca_offsets != nullptr && offset_count > 0) {
    for (int i = 0; i < kPromptSlotCount; ++i) {
      pca_coefficients[i] = i < std::min(offset_count, kPromptSlotCount) ? pca_offsets[i] : 0.0f;
    }
  }
  if (weight_count < 1 || weights == nullptr) return 0;

  const detail::BlendList blend = detail::WeightedSlots(weights, static_cast<std::size_t>(weight_count), slot_active);
  const detail::PcaTerm pca_term{pca_loaded.load(detail::kRelaxed), pca_count.load(detail::kRelaxed), pca_components,
                                 pca_coefficients};
  std::vector<std::int32_t> tokens;
  if (!detail::BlendAndQuantize(*this, blend, slot_embeddings, pca_term, kMinReblendTotal, tokens)) return 0;
  vesmer_tokens = tokens;
  return 1;
}

}  // namespace ilvarort::core
