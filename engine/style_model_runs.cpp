/*
 * Runs the style models on single inputs. Text goes through the tokenizer, the text encoder and
 * the optional mapper to an embedding, and audio goes through the preprocessor and the music
 * encoder to an embedding. An embedding goes through the quantiser to kRvqDepth tokens. Each run
 * writes its inputs, invokes the interpreter and copies out of output 0. WriteTensor and
 * OutputOfSize refuse a tensor whose byte size differs from the expected one, while FillTensor
 * zero-pads or cuts data to fit.
 */
#include <sentencepiece_processor.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/mlx_engine_impl.h"
#include "engine/numpy_random_state.h"
#include "engine/style_text.h"

namespace ilvarort::core {

namespace {

// One embedding in bytes, the size that the embedding inputs and outputs here are checked against.
constexpr std::size_t kEmbeddingBytes = sizeof(float) * kEmbeddingSize;
constexpr int kTextTokenCount = 128;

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

}  // namespace

// The text is lower-cased and encoded, and id 1 is put in front. At most 128 ids are copied, so
// longer prompts are cut off. The mask is 0 where a token sits and 1 on padding: five pieces give
// six ids, with mask 0 at positions 0 to 5 and 1 at 6 to 127.
bool MLXEngine::Impl::encode_single_prompt(const std::string& text, float* out) {
  if (tokenizer == nullptr || !tokenizer->status().ok() || !text_encoder.loaded()) return false;
  std::vector<int> ids;
  tokenizer->Encode(detail::LowerAscii(text), &ids);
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
  // The mapper's result is ignored, so a missing or failing mapper still yields the encoder's
  // embedding.
  apply_mapper(out);
  return true;
}

// Refines the embedding in place. On any false return the embedding is untouched, because it is
// written only in the final loop.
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
  // Seeding 0 on every call draws the same noise each time, so one text always maps to the same
  // embedding.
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
  // Scales the output to unit length. An all-zero output keeps scale 1 and is copied as zeros
  // instead of being divided by zero.
  float sum_of_squares = 0.0f;
  for (int k = 0; k < kEmbeddingSize; ++k) sum_of_squares += mapped[k] * mapped[k];
  const float scale = sum_of_squares > 0.0f ? 1.0f / std::sqrt(sum_of_squares) : 1.0f;
  for (int k = 0; k < kEmbeddingSize; ++k) embedding[k] = scale * mapped[k];
  return true;
}

// Returns 0 on success and a negative code for the failed step. The codes are -1 for models not
// loaded, -5 for no samples, -6 for no preprocessor input, -2 for the preprocessor run or its
// output, -3 for the encoder input, run or output, and -4 for an output that is not one embedding
// long.
int MLXEngine::Impl::encode_audio_prompt(const std::vector<float>& samples, float* out) {
  if (!audio_preprocessor.loaded() || !music_encoder.loaded()) return -1;
  if (samples.empty()) return -5;
  TfLiteTensor* audio_input = TfLiteInterpreterGetInputTensor(audio_preprocessor.interpreter, 0);
  if (audio_input == nullptr) return -6;
  // Short audio is zero-padded and long audio cut to the input's size: 500 samples in an input of
  // 1000 floats fill the first 2000 bytes, and the rest stay zero.
  FillTensor(audio_input, samples.data(), sizeof(float) * samples.size());

  add_log("[IlvaroRT] Invoking audio preprocessor...");
  if (TfLiteInterpreterInvoke(audio_preprocessor.interpreter) != kTfLiteOk) return -2;
  add_log("[IlvaroRT] Audio preprocessor done.");

  const TfLiteTensor* features = TfLiteInterpreterGetOutputTensor(audio_preprocessor.interpreter, 0);
  if (features == nullptr) return -2;
  TfLiteTensor* encoder_input = TfLiteInterpreterGetInputTensor(music_encoder.interpreter, 0);
  if (encoder_input == nullptr) return -3;
  // The features are copied the same way. Features with null data leave the encoder input all
  // zeros.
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

// Writes one embedding to input 0 and takes the first kRvqDepth int32 values of output 0. A larger
// output is accepted and its extra values ignored. A smaller one fails before tokens is resized,
// leaving tokens untouched.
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

}  // namespace ilvarort::core
