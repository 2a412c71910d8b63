/*
 * Turns a request's prompts and audio slots into the engine's style tokens. fetch_vesmer_tokens
 * first copies slot and PCA state under prompt_mutex. It then encodes each slot, picks blend
 * weights and quantizes without the lock, and finally commits the results under the lock. Each
 * locked step first compares request_id with request_counter, so a request superseded by a newer
 * one or by set_vesmer_tokens_masked changes nothing. A single 'vesmer:' prompt can skip encoding
 * through ApplyOverride.
 */
#include <sentencepiece_processor.h>

#include <algorithm>
#include <mutex>

#include "engine/mlx_engine_impl.h"
#include "engine/style_blend.h"
#include "engine/style_text.h"
#include "engine/vesmer_override.h"

namespace ilvarort::core {

namespace {

using detail::BlendList;
using detail::JoinTokens;
using detail::LowerAscii;
using detail::PcaTerm;
using detail::WeightedSlots;

// PCA state copied for one request. count, components, coefficients and centroids are filled only
// when loaded is true, and keep their zero or empty values otherwise.
struct PcaSnapshot {
  bool loaded = false;
  int count = 0;
  std::array<Embedding, kPromptSlotCount> components{};
  std::array<float, kPromptSlotCount> coefficients{};
  std::map<std::string, std::vector<float>> centroids;
};

// A request's copy of an audio slot, taken under the mutex.
struct SlotSnapshot {
  bool active = false;
  bool is_audio = false;
  std::vector<float> samples;
  std::string name;
  Embedding embedding{};
};

// What a request reads under the mutex before it runs any model.
struct RequestSnapshot {
  std::array<SlotSnapshot, kPromptSlotCount> slots;
  bool has_audio_input = false;
  PcaSnapshot pca;
};

// A request's results per slot, committed only while it is current.
struct SlotResults {
  std::array<Embedding, kPromptSlotCount> embeddings{};
  std::array<std::string, kPromptSlotCount> texts;
  std::array<bool, kPromptSlotCount> used{};
  std::array<std::int32_t, kPromptSlotCount> statuses{};
  std::vector<std::pair<std::string, Embedding>> new_cache_entries;
};

// False when the request is no longer current.
bool TakeRequestSnapshot(MLXEngine::Impl& engine, std::uint64_t request_id, RequestSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(engine.prompt_mutex);
  // A superseded request takes no snapshot, and the caller returns without touching any status.
  if (request_id != engine.request_counter) return false;
  for (int j = 0; j < kPromptSlotCount; ++j) {
    SlotSnapshot& slot = snapshot.slots[j];
    slot.active = engine.slot_active[j];
    slot.is_audio = engine.slot_is_audio[j];
    // Text slots record only their active and audio flags, because their text comes from the
    // request's prompts.
    if (!slot.is_audio) continue;
    slot.samples = engine.slot_audio_samples[j];
    slot.name = engine.slot_texts[j];
    // An inactive audio slot has no stored embedding to reuse, so EncodeAudioSlot encodes its
    // samples instead.
    if (slot.active) slot.embedding = engine.slot_embeddings[j];
    if (!slot.samples.empty()) snapshot.has_audio_input = true;
  }
  // PCA data changes under the mutex, so the request works on a copy.
  PcaSnapshot& pca = snapshot.pca;
  pca.loaded = engine.pca_loaded.load(detail::kRelaxed);
  if (pca.loaded) {
    pca.count = engine.pca_count.load(detail::kRelaxed);
    pca.components = engine.pca_components;
    pca.coefficients = engine.pca_coefficients;
    pca.centroids = engine.named_centroids;
  }
  return true;
}

// Marks a still current request failed, and the slot that failed when one did.
void FailRequest(MLXEngine::Impl& engine, std::uint64_t request_id, int failed_slot) {
  std::lock_guard<std::mutex> lock(engine.prompt_mutex);
  if (request_id != engine.request_counter) return;
  // Both model statuses show the error. A slot index of -1 marks no single prompt.
  engine.text_encoder_status.store(kStatusError, detail::kRelaxed);
  engine.quantizer_status.store(kStatusError, detail::kRelaxed);
  if (failed_slot >= 0) engine.prompt_status[failed_slot].store(kStatusError, detail::kRelaxed);
}

// An audio slot keeps its embedding, or encodes its samples; a failure marks
// this slot only.
void EncodeAudioSlot(MLXEngine::Impl& engine, const SlotSnapshot& slot, int j, SlotResults& results) {
  // An audio slot that is already active reuses its stored embedding. Otherwise, a non-zero code
  // from encode_audio_prompt leaves the slot unused with an error text and status, while the other
  // slots and the request carry on.
  if (slot.active) {
    results.embeddings[j] = slot.embedding;
  } else if (const int code = engine.encode_audio_prompt(slot.samples, results.embeddings[j].data()); code != 0) {
    results.texts[j] = "Err: " + std::to_string(code);
    results.statuses[j] = kStatusError;
    return;
  }
  results.texts[j] = slot.name;
  results.used[j] = true;
  results.statuses[j] = kStatusReady;
}

// A text slot's embedding: a named centroid, the cache or the text encoder.
// False when the text encoder fails.
bool EncodeTextSlot(MLXEngine::Impl& engine, const std::string& prompt, const PcaSnapshot& pca, int j,
                    SlotResults& results) {
  const std::string key = LowerAscii(prompt);
  // Callers pass only non-empty prompts, so key[0] exists. ':Rock' looks up centroid 'rock'. With
  // no match, or with PCA not loaded, the whole prompt, colon included, goes on to the cache and
  // the encoder.
  if (key[0] == ':' && pca.loaded) {
    const std::string name = key.substr(1);
    auto centroid = pca.centroids.find(name);
    if (centroid != pca.centroids.end()) {
      std::copy_n(centroid->second.begin(), kEmbeddingSize, results.embeddings[j].begin());
      results.texts[j] = key;
      results.used[j] = true;
      results.statuses[j] = kStatusReady;
      detail::PrintLine("[IlvaroRT] Loaded custom named centroid '" + name + "' into slot " + std::to_string(j));
      return true;
    }
    detail::PrintLine("[IlvaroRT] Custom named centroid '" + name + "' not found in corpus");
  }
  // Only the worker adds to the cache, so it reads it without the mutex.
  auto cached = engine.embedding_cache.find(key);
  if (cached != engine.embedding_cache.end()) {
    std::copy_n(cached->second.begin(), kEmbeddingSize, results.embeddings[j].begin());
  } else {
    results.statuses[j] = kStatusEncoding;
    if (!engine.encode_single_prompt(prompt, results.embeddings[j].data())) {
      engine.add_log("[IlvaroRT] Failed to encode prompt: " + prompt);
      return false;
    }
    // New cache entries wait in results and reach the engine's cache only if CommitRequest finds
    // the request still current.
    results.new_cache_entries.emplace_back(key, results.embeddings[j]);
  }
  results.statuses[j] = kStatusReady;
  results.texts[j] = prompt;
  results.used[j] = true;
  return true;
}

// The request's weights over its used slots. Without a positive weight the
// first used slot counts alone; without a used slot, the empty text in slot 0.
BlendList ChooseBlend(MLXEngine::Impl& engine, const std::vector<float>& weights, SlotResults& results) {
  // When WeightedSlots gives an empty list, used slots {1, 3} fall back to slot 1 alone at weight
  // 1.0. With no used slot at all, the empty text is encoded into slot 0 and used at weight 1.0.
  BlendList blend = WeightedSlots(weights.data(), weights.size(), results.used);
  if (!blend.empty()) return blend;
  const auto first_used = std::find(results.used.begin(), results.used.end(), true);
  if (first_used != results.used.end()) {
    blend.emplace_back(1.0f, static_cast<int>(first_used - results.used.begin()));
    return blend;
  }
  engine.encode_single_prompt("", results.embeddings[0].data());
  results.texts[0].clear();
  results.used[0] = true;
  blend.emplace_back(1.0f, 0);
  return blend;
}

// False when the request is no longer current; its results are then dropped.
bool CommitRequest(MLXEngine::Impl& engine, std::uint64_t request_id, const SlotResults& results,
                   const std::vector<std::int32_t>& tokens, std::size_t text_slots) {
  std::lock_guard<std::mutex> lock(engine.prompt_mutex);
  // A superseded request's embeddings, texts, statuses and cache entries are all dropped here.
  if (request_id != engine.request_counter) return false;
  for (int j = 0; j < kPromptSlotCount; ++j) {
    engine.slot_embeddings[j] = results.embeddings[j];
    engine.slot_texts[j] = results.texts[j];
    engine.slot_active[j] = results.used[j];
    engine.prompt_status[j].store(results.statuses[j], detail::kRelaxed);
  }
  for (const auto& [key, embedding] : results.new_cache_entries) {
    engine.embedding_cache[key].assign(embedding.begin(), embedding.end());
  }
  // text_slots counts the prompts up to kPromptSlotCount with empty ones included, so three
  // prompts with one empty give 3.
  engine.active_prompt_count.store(static_cast<std::int32_t>(text_slots), detail::kRelaxed);
  engine.vesmer_tokens = tokens;
  engine.text_encoder_status.store(kStatusReady, detail::kRelaxed);
  engine.quantizer_status.store(kStatusReady, detail::kRelaxed);
  return true;
}

}  // namespace

void MLXEngine::Impl::fetch_vesmer_tokens(const std::vector<std::string>& prompts, const std::vector<float>& weights,
                                          std::uint64_t request_id) {
  add_log("[IlvaroRT] fetch_vesmer_tokens started.");
  RequestSnapshot snapshot;
  if (!TakeRequestSnapshot(*this, request_id, snapshot)) return;

  // These checks run before any encoding. Audio samples alone are enough input when prompts is
  // empty.
  const bool tokenizer_loaded = tokenizer != nullptr && tokenizer->status().ok();
  if (!tokenizer_loaded || !text_encoder.loaded() || !quantizer.loaded() ||
      (prompts.empty() && !snapshot.has_audio_input)) {
    add_log("[IlvaroRT] fetch_vesmer_tokens failed: no inputs or interpreters missing.");
    FailRequest(*this, request_id, -1);
    return;
  }
  // An override either sets the tokens itself or skips them when the request is stale. In both
  // cases nothing is encoded.
  if (detail::ApplyOverride(*this, prompts, request_id)) return;

  SlotResults results;
  // Prompts past kPromptSlotCount are ignored.
  const std::size_t text_slots = std::min<std::size_t>(kPromptSlotCount, prompts.size());
  for (int j = 0; j < kPromptSlotCount; ++j) {
    // An audio slot takes precedence over the prompt at the same index, and an empty prompt leaves
    // its slot unused.
    if (snapshot.slots[j].is_audio) {
      EncodeAudioSlot(*this, snapshot.slots[j], j, results);
    } else if (static_cast<std::size_t>(j) < text_slots && !prompts[j].empty() &&
               !EncodeTextSlot(*this, prompts[j], snapshot.pca, j, results)) {
      // A single failed text encoding abandons the whole request, unlike an audio failure, which
      // marks only its own slot.
      FailRequest(*this, request_id, j);
      return;
    }
  }

  const BlendList blend = ChooseBlend(*this, weights, results);
  const PcaSnapshot& pca = snapshot.pca;
  const PcaTerm pca_term{pca.loaded, pca.count, pca.components, pca.coefficients};
  std::vector<std::int32_t> tokens;
  // BlendAndQuantize receives the blend, every slot's embedding and the snapshot's PCA term, and
  // fills tokens. When it fails, none of the encoded slots are committed.
  if (!detail::BlendAndQuantize(*this, blend, results.embeddings, pca_term, 0.0f, tokens)) {
    add_log("[IlvaroRT] fetch_vesmer_tokens failed quantization.");
    FailRequest(*this, request_id, -1);
    return;
  }
  detail::PrintLine("[IlvaroRT] Combined Prompt (" + std::to_string(prompts.size()) +
                    ") tokens: " + JoinTokens(tokens));

  if (CommitRequest(*this, request_id, results, tokens, text_slots)) {
    add_log("[IlvaroRT] fetch_vesmer_tokens success.");
  }
}

void MLXEngine::Impl::set_vesmer_tokens_masked() {
  std::lock_guard<std::mutex> lock(prompt_mutex);
  // Raising the counter makes every in-flight request stale, so none of their later commits or
  // failures can overwrite this masked state of kRvqDepth tokens, each -1.
  ++request_counter;
  vesmer_tokens.assign(kRvqDepth, -1);
  pending_request = false;
  pending_prompts.clear();
  pending_weights.clear();
  for (auto& status : prompt_status) status.store(kStatusIdle, detail::kRelaxed);
  text_encoder_status.store(kStatusReady, detail::kRelaxed);
  quantizer_status.store(kStatusReady, detail::kRelaxed);
}

}  // namespace ilvarort::core
