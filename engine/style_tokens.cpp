#include <sentencepiece_processor.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/mlx_engine_impl.h"
#include "engine/numpy_random_state.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

constexpr std::size_t kEmbeddingBytes = sizeof(float) * kEmbeddingSize;
constexpr int kTextTokenCount = 128;
constexpr std::string_view kOverridePrefix = "vesmer:";

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string JoinTokens(const std::vector<std::int32_t>& tokens) {
  std::string text;
  for (std::int32_t token : tokens) text += std::to_string(token) + " ";
  return text;
}

// Copies exactly the tensor's byte size; a tensor of another size is refused.
bool WriteTensor(TfLiteTensor* tensor, const void* data, std::size_t bytes) {
  if (tensor == nullptr || TfLiteTensorByteSize(tensor) != bytes || TfLiteTensorData(tensor) == nullptr) {
    return false;
  }
  std::memcpy(TfLiteTensorData(tensor), data, bytes);
  return true;
}

// Zero-fills the tensor, then copies as many bytes of data as fit.
void FillTensor(TfLiteTensor* tensor, const void* data, std::size_t bytes) {
  void* target = TfLiteTensorData(tensor);
  const std::size_t size = TfLiteTensorByteSize(tensor);
  if (target == nullptr || size == 0) return;
  std::memset(target, 0, size);
  if (data != nullptr) std::memcpy(target, data, std::min(size, bytes));
}

const TfLiteTensor* OutputOfSize(const StyleModel& style_model, std::size_t bytes) {
  const TfLiteTensor* output = TfLiteInterpreterGetOutputTensor(style_model.interpreter, 0);
  if (output == nullptr || TfLiteTensorByteSize(output) != bytes || TfLiteTensorData(output) == nullptr) {
    return nullptr;
  }
  return output;
}

// The last input of the given type, which is the one the engine writes.
TfLiteTensor* LastInputOfType(const StyleModel& style_model, TfLiteType type) {
  TfLiteTensor* found = nullptr;
  const int count = TfLiteInterpreterGetInputTensorCount(style_model.interpreter);
  for (int i = 0; i < count; ++i) {
    TfLiteTensor* input = TfLiteInterpreterGetInputTensor(style_model.interpreter, i);
    if (input != nullptr && TfLiteTensorType(input) == type) found = input;
  }
  return found;
}

void StripBlanks(std::string_view& piece) {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = piece.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    piece = {};
    return;
  }
  piece = piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
}

// Parses the comma-separated values after "vesmer:". Returns false when a
// piece does not begin with a 32-bit integer; values holds what was parsed.
bool ParseOverride(std::string_view text, std::vector<std::int32_t>& values) {
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    StripBlanks(piece);
    if (!piece.empty()) {
      std::size_t digits_at = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
      std::size_t end = digits_at;
      while (end < piece.size() && piece[end] >= '0' && piece[end] <= '9') ++end;
      if (end == digits_at) return false;
      std::int64_t value = 0;
      for (std::size_t i = digits_at; i < end; ++i) {
        value = value * 10 + (piece[i] - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
      }
      if (piece[0] == '-') value = -value;
      if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        return false;
      }
      values.push_back(static_cast<std::int32_t>(value));
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// C += E * f for every entry, each as one fused multiply-add.
void AddScaled(float* combined, const float* embedding, float factor) {
  for (int k = 0; k < kEmbeddingSize; ++k) combined[k] = std::fmaf(embedding[k], factor, combined[k]);
}

struct PcaSnapshot {
  bool loaded = false;
  int count = 0;
  std::array<Embedding, kPromptSlotCount> components{};
  std::array<float, kPromptSlotCount> coefficients{};
  std::map<std::string, std::vector<float>> centroids;
};

// The PCA data a blend adds: a request's copy, or the engine's own under the mutex.
struct PcaTerm {
  bool loaded;
  int count;
  const std::array<Embedding, kPromptSlotCount>& components;
  const std::array<float, kPromptSlotCount>& coefficients;
};

void AddPcaTerm(float* combined, const PcaTerm& pca) {
  for (int l = 0; l < std::min(pca.count, kPromptSlotCount); ++l) {
    const float c = pca.coefficients[l];
    if (c == 0.0f) continue;
    for (int k = 0; k < kEmbeddingSize; ++k) combined[k] = std::fmaf(c, pca.components[l][k], combined[k]);
  }
}

// (weight, slot) pairs in slot order.
using BlendList = std::vector<std::pair<float, int>>;

// The used slots below weight_count whose weight is positive.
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

// A re-blend whose weights add up to less than this keeps the tokens it has.
constexpr float kMinReblendTotal = 1e-4f;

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
  if (request_id != engine.request_counter) return false;
  for (int j = 0; j < kPromptSlotCount; ++j) {
    SlotSnapshot& slot = snapshot.slots[j];
    slot.active = engine.slot_active[j];
    slot.is_audio = engine.slot_is_audio[j];
    if (!slot.is_audio) continue;
    slot.samples = engine.slot_audio_samples[j];
    slot.name = engine.slot_texts[j];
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
  engine.text_encoder_status.store(kStatusError, detail::kRelaxed);
  engine.quantizer_status.store(kStatusError, detail::kRelaxed);
  if (failed_slot >= 0) engine.prompt_status[failed_slot].store(kStatusError, detail::kRelaxed);
}

// The single prompt "vesmer:" with twelve values sets the style tokens
// directly. True when it did so and the request is done.
bool ApplyOverride(MLXEngine::Impl& engine, const std::vector<std::string>& prompts, std::uint64_t request_id) {
  const auto is_set = [](const std::string& p) { return !p.empty(); };
  if (std::count_if(prompts.begin(), prompts.end(), is_set) != 1) return false;
  const std::string& only = *std::find_if(prompts.begin(), prompts.end(), is_set);
  if (only.compare(0, kOverridePrefix.size(), kOverridePrefix) != 0) return false;

  std::vector<std::int32_t> values;
  const bool parsed = ParseOverride(std::string_view(only).substr(kOverridePrefix.size()), values);
  if (!parsed || values.size() != kRvqDepth) {
    detail::PrintLine("[IlvaroRT] Failed to parse vesmer override (found " + std::to_string(values.size()) +
                      " tokens), falling back to text.");
    return false;
  }
  detail::PrintLine("[IlvaroRT] Using raw Vesmer overrides: " + JoinTokens(values));
  std::lock_guard<std::mutex> lock(engine.prompt_mutex);
  if (request_id == engine.request_counter) {
    engine.vesmer_tokens = values;
    for (int j = 0; j < kPromptSlotCount; ++j) {
      engine.prompt_status[j].store(j == 0 ? kStatusReady : kStatusIdle, detail::kRelaxed);
    }
    engine.text_encoder_status.store(kStatusReady, detail::kRelaxed);
    engine.quantizer_status.store(kStatusReady, detail::kRelaxed);
  }
  return true;
}

// An audio slot keeps its embedding, or encodes its samples; a failure marks
// this slot only.
void EncodeAudioSlot(MLXEngine::Impl& engine, const SlotSnapshot& slot, int j, SlotResults& results) {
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

  const bool tokenizer_loaded = tokenizer != nullptr && tokenizer->status().ok();
  if (!tokenizer_loaded || !text_encoder.loaded() || !quantizer.loaded() ||
      (prompts.empty() && !snapshot.has_audio_input)) {
    add_log("[IlvaroRT] fetch_vesmer_tokens failed: no inputs or interpreters missing.");
    FailRequest(*this, request_id, -1);
    return;
  }
  if (ApplyOverride(*this, prompts, request_id)) return;

  SlotResults results;
  const std::size_t text_slots = std::min<std::size_t>(kPromptSlotCount, prompts.size());
  for (int j = 0; j < kPromptSlotCount; ++j) {
    if (snapshot.slots[j].is_audio) {
      EncodeAudioSlot(*this, snapshot.slots[j], j, results);
    } else if (static_cast<std::size_t>(j) < text_slots && !prompts[j].empty() &&
               !EncodeTextSlot(*this, prompts[j], snapshot.pca, j, results)) {
      FailRequest(*this, request_id, j);
      return;
    }
  }

  const BlendList blend = ChooseBlend(*this, weights, results);
  const PcaSnapshot& pca = snapshot.pca;
  const PcaTerm pca_term{pca.loaded, pca.count, pca.components, pca.coefficients};
  std::vector<std::int32_t> tokens;
  if (!BlendAndQuantize(*this, blend, results.embeddings, pca_term, 0.0f, tokens)) {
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

bool MLXEngine::Impl::encode_single_prompt(const std::string& text, float* out) {
  if (tokenizer == nullptr || !tokenizer->status().ok() || !text_encoder.loaded()) return false;
  std::vector<int> ids;
  tokenizer->Encode(LowerAscii(text), &ids);
  ids.insert(ids.begin(), 1);

  std::array<std::int32_t, kTextTokenCount> token_ids{};
  std::array<float, kTextTokenCount> mask;
  mask.fill(1.0f);
  for (std::size_t k = 0; k < std::min<std::size_t>(ids.size(), kTextTokenCount); ++k) {
    token_ids[k] = ids[k];
    mask[k] = 0.0f;
  }
  if (!WriteTensor(LastInputOfType(text_encoder, kTfLiteInt32), token_ids.data(), sizeof(token_ids)) ||
      !WriteTensor(LastInputOfType(text_encoder, kTfLiteFloat32), mask.data(), sizeof(mask))) {
    return false;
  }
  if (TfLiteInterpreterInvoke(text_encoder.interpreter) != kTfLiteOk) return false;
  const TfLiteTensor* output = OutputOfSize(text_encoder, kEmbeddingBytes);
  if (output == nullptr) return false;
  std::memcpy(out, TfLiteTensorData(output), kEmbeddingBytes);
  apply_mapper(out);
  return true;
}

bool MLXEngine::Impl::apply_mapper(float* embedding) {
  if (!mapper.loaded()) return false;
  if (TfLiteInterpreterGetInputTensorCount(mapper.interpreter) < 2) {
    add_log("[MLXEngine] Mapper expects 2 inputs (embedding, noise); skipping mapper.");
    return false;
  }
  TfLiteTensor* embedding_input = TfLiteInterpreterGetInputTensor(mapper.interpreter, 0);
  TfLiteTensor* noise_input = TfLiteInterpreterGetInputTensor(mapper.interpreter, 1);
  if (embedding_input == nullptr || noise_input == nullptr) return false;
  if (TfLiteTensorByteSize(embedding_input) != kEmbeddingBytes ||
      TfLiteTensorByteSize(noise_input) != kEmbeddingBytes) {
    add_log("[MLXEngine] Unexpected mapper input size; skipping mapper.");
    return false;
  }

  // The noise the reference pipeline draws: NumPy's RandomState(0).
  detail::NumpyRandomState random(0);
  Embedding noise;
  for (float& value : noise) value = static_cast<float>(random.next_gauss());

  if (!WriteTensor(embedding_input, embedding, kEmbeddingBytes) ||
      !WriteTensor(noise_input, noise.data(), kEmbeddingBytes)) {
    return false;
  }
  if (TfLiteInterpreterInvoke(mapper.interpreter) != kTfLiteOk) {
    add_log("[MLXEngine] Mapper invoke failed; skipping mapper.");
    return false;
  }
  const TfLiteTensor* output = OutputOfSize(mapper, kEmbeddingBytes);
  if (output == nullptr) {
    add_log("[MLXEngine] Unexpected mapper output size; skipping mapper.");
    return false;
  }
  const float* mapped = static_cast<const float*>(TfLiteTensorData(output));
  float sum_of_squares = 0.0f;
  for (int k = 0; k < kEmbeddingSize; ++k) sum_of_squares += mapped[k] * mapped[k];
  const float scale = sum_of_squares > 0.0f ? 1.0f / std::sqrt(sum_of_squares) : 1.0f;
  for (int k = 0; k < kEmbeddingSize; ++k) embedding[k] = scale * mapped[k];
  return true;
}

int MLXEngine::Impl::encode_audio_prompt(const std::vector<float>& samples, float* out) {
  if (!audio_preprocessor.loaded() || !music_encoder.loaded()) return -1;
  if (samples.empty()) return -5;
  TfLiteTensor* audio_input = TfLiteInterpreterGetInputTensor(audio_preprocessor.interpreter, 0);
  if (audio_input == nullptr) return -6;
  FillTensor(audio_input, samples.data(), sizeof(float) * samples.size());

  add_log("[IlvaroRT] Invoking audio preprocessor...");
  if (TfLiteInterpreterInvoke(audio_preprocessor.interpreter) != kTfLiteOk) return -2;
  add_log("[IlvaroRT] Audio preprocessor done.");

  const TfLiteTensor* features = TfLiteInterpreterGetOutputTensor(audio_preprocessor.interpreter, 0);
  if (features == nullptr) return -2;
  TfLiteTensor* encoder_input = TfLiteInterpreterGetInputTensor(music_encoder.interpreter, 0);
  if (encoder_input == nullptr) return -3;
  FillTensor(encoder_input, TfLiteTensorData(features), TfLiteTensorByteSize(features));

  add_log("[IlvaroRT] Invoking music encoder...");
  if (TfLiteInterpreterInvoke(music_encoder.interpreter) != kTfLiteOk) return -3;
  add_log("[IlvaroRT] Music encoder done.");

  const TfLiteTensor* output = TfLiteInterpreterGetOutputTensor(music_encoder.interpreter, 0);
  if (output == nullptr || TfLiteTensorData(output) == nullptr) return -3;
  if (TfLiteTensorByteSize(output) != kEmbeddingBytes) {
    detail::PrintErrorLine(
        "[MLXEngine] Unexpected music_encoder output size: " + std::to_string(TfLiteTensorByteSize(output)) +
        " bytes, expected " + std::to_string(kEmbeddingBytes));
    return -4;
  }
  std::memcpy(out, TfLiteTensorData(output), kEmbeddingBytes);
  return 0;
}

bool MLXEngine::Impl::quantize_embedding(const float* embedding, std::vector<std::int32_t>& tokens) {
  if (!quantizer.loaded()) return false;
  if (!WriteTensor(TfLiteInterpreterGetInputTensor(quantizer.interpreter, 0), embedding, kEmbeddingBytes)) {
    return false;
  }
  if (TfLiteInterpreterInvoke(quantizer.interpreter) != kTfLiteOk) return false;
  const TfLiteTensor* output = TfLiteInterpreterGetOutputTensor(quantizer.interpreter, 0);
  if (output == nullptr || TfLiteTensorData(output) == nullptr ||
      TfLiteTensorByteSize(output) < sizeof(std::int32_t) * kRvqDepth) {
    return false;
  }
  tokens.resize(kRvqDepth);
  std::memcpy(tokens.data(), TfLiteTensorData(output), sizeof(std::int32_t) * kRvqDepth);
  return true;
}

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

  const BlendList blend = WeightedSlots(weights, static_cast<std::size_t>(weight_count), slot_active);
  const PcaTerm pca_term{pca_loaded.load(detail::kRelaxed), pca_count.load(detail::kRelaxed), pca_components,
                         pca_coefficients};
  std::vector<std::int32_t> tokens;
  if (!BlendAndQuantize(*this, blend, slot_embeddings, pca_term, kMinReblendTotal, tokens)) return 0;
  vesmer_tokens = tokens;
  return 1;
}

bool MLXEngine::Impl::load_pca_data(const float* /*mean*/, const float* components, int count) {
  std::lock_guard<std::mutex> lock(prompt_mutex);
  const int used = std::min(count, kPromptSlotCount);
  pca_count.store(used, detail::kRelaxed);
  if (count > 0 && components != nullptr) {
    for (int l = 0; l < used; ++l) {
      std::copy_n(components + static_cast<std::size_t>(l) * kEmbeddingSize, kEmbeddingSize, pca_components[l].begin());
    }
  }
  pca_loaded.store(true, detail::kRelaxed);
  detail::PrintLine("[IlvaroRT] Loaded PCA corpus mean and principal components");
  return true;
}

bool MLXEngine::Impl::load_pca_file(const std::string& path) {
  try {
    const auto loaded = mx::load_safetensors(path).first;
    ArrayList components;
    for (int i = 0; i < kPromptSlotCount; ++i) {
      auto found = loaded.find("component_" + std::to_string(i));
      if (found == loaded.end()) break;
      components.push_back(mx::astype(found->second, mx::float32));
    }
    if (components.empty()) {
      detail::PrintErrorLine("[IlvaroRT] PCA file missing required 'component_0' key (need at least one component)");
      return false;
    }
    mx::eval(components);
    // A component is used as 768 values; a shorter one cannot be.
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (components[i].size() < static_cast<std::size_t>(kEmbeddingSize)) {
        detail::PrintErrorLine("[IlvaroRT] Failed to load PCA file: component_" + std::to_string(i) + " has " +
                               std::to_string(components[i].size()) + " values (expected " +
                               std::to_string(kEmbeddingSize) + ")");
        return false;
      }
    }

    std::lock_guard<std::mutex> lock(prompt_mutex);
    named_centroids.clear();
    for (const auto& [name, value] : loaded) {
      if (name == "explained_variance" || name.compare(0, 10, "component_") == 0) continue;
      mx::array centroid = mx::astype(value, mx::float32);
      mx::eval(centroid);
      if (centroid.size() == static_cast<std::size_t>(kEmbeddingSize)) {
        const std::string key = LowerAscii(name);
        const float* data = centroid.data<float>();
        named_centroids[key].assign(data, data + kEmbeddingSize);
        detail::PrintLine("[IlvaroRT] Loaded custom named centroid: " + key);
      } else {
        detail::PrintErrorLine("[IlvaroRT] Custom centroid '" + name + "' has wrong size: " +
                               std::to_string(centroid.size()) + " (expected " + std::to_string(kEmbeddingSize) + ")");
      }
    }
    pca_loaded.store(false, detail::kRelaxed);
    pca_count.store(static_cast<std::int32_t>(components.size()), detail::kRelaxed);
    for (std::size_t l = 0; l < components.size(); ++l) {
      std::copy_n(components[l].data<float>(), kEmbeddingSize, pca_components[l].begin());
    }
    pca_loaded.store(true, detail::kRelaxed);
    detail::PrintLine("[IlvaroRT] Loaded PCA corpus mean and " + std::to_string(components.size()) + " components");
    return true;
  } catch (const std::exception& e) {
    detail::PrintErrorLine(std::string("[IlvaroRT] Failed to load PCA file: ") + e.what());
    return false;
  }
}

void MLXEngine::Impl::set_vesmer_tokens_masked() {
  std::lock_guard<std::mutex> lock(prompt_mutex);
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
