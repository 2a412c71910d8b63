/*
 * Builds five small TFLite graphs with ModelWriter and writes each to its own file. Every weight
 * tensor comes from Weights with its own fixed seed, so repeated runs produce the same constants.
 * Each writer declares its tensors, adds operators in data-flow order and sets the graph inputs
 * and outputs before serialising. WriteStyleModels runs the five writers in a fixed order and
 * stops at the first failure.
 */
#include "tools/snapshot/style_models.h"

#include <cstdint>
#include <vector>

#include "model_writer.h"

namespace corvane::snapshot {

namespace {

namespace schema = corvane::tflite::schema;
using corvane::tflite::ModelWriter;
using corvane::tflite::OperatorOptions;
using corvane::tflite::TensorType;

constexpr int kEmbedding = 768;
constexpr int kTextTokens = 128;
// Matches the tokenizer's vocab_size of 120, so every id the tokenizer produces indexes a row of
// the text encoder's table.
constexpr int kVocabulary = 120;  // the tokeniser's vocabulary size
constexpr int kCodebooks = 12;
constexpr int kAudioSamples = 160000;
constexpr int kAudioBlocks = 100;
constexpr int kFeaturesPerBlock = 4;

// Fixed weights in [-1, 1): a small xorshift generator, seeded per model.
std::vector<float> Weights(std::size_t count, std::uint32_t seed) {
  std::vector<float> values(count);
  // Multiplying by the constant modulo 2^32 spreads neighbouring seeds 1 to 4 far apart before the
  // xorshift steps.
  std::uint32_t x = seed * 2654435761u + 1u;
  for (float& value : values) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // x >> 8 keeps the top 24 bits, from 0 to 16777215. Dividing by 2^23 gives a value in [0, 2),
    // so subtracting 1 gives [-1, 1). For example, 8388608 maps to 0.0.
    value = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
  }
  return values;
}

// Declares a float32 tensor with no data, used for graph inputs and intermediate results.
int Float32(ModelWriter& writer, const std::string& name, std::vector<int32_t> shape) {
  return writer.AddTensor(name, TensorType::kFloat32, std::move(shape));
}

// Stores dims as a 1-D constant of length dims.size(), used as the target shape for Reshape and as
// the axis list for Sum.
int Shape(ModelWriter& writer, const std::string& name, const std::vector<int32_t>& dims) {
  return writer.AddConstant(name, {static_cast<int32_t>(dims.size())}, dims);
}

// Passes through the writer's failure detail, prefixed with the file path.
bool Write(const ModelWriter& writer, const std::string& path, std::string* error) {
  std::string detail;
  if (writer.WriteToFile(path, &detail)) return true;
  if (error != nullptr) *error = "style model " + path + ": " + detail;
  return false;
}

bool WriteTextEncoder(const std::string& path, std::string* error) {
  ModelWriter w;
  const int ids = w.AddTensor("ids", TensorType::kInt32, {1, kTextTokens});
  const int mask = Float32(w, "mask", {1, kTextTokens});
  const int table = w.AddConstant("table", {kVocabulary, kEmbedding}, Weights(kVocabulary * kEmbedding, 1));
  const int ones = w.AddConstant("ones", {1, kTextTokens}, std::vector<float>(kTextTokens, 1.0f));
  const int rows = Float32(w, "rows", {1, kTextTokens, kEmbedding});
  const int keep = Float32(w, "keep", {1, kTextTokens});
  const int keep_column = Float32(w, "keep_column", {1, kTextTokens, 1});
  const int kept = Float32(w, "kept", {1, kTextTokens, kEmbedding});
  const int sum = Float32(w, "sum", {1, kEmbedding});
  const int embedding = Float32(w, "embedding", {1, kEmbedding});
  w.AddOperator(schema::builtin::kGather, {table, ids}, {rows}, OperatorOptions(schema::options::kGather));
  // keep = 1 - mask, so a mask value of 1 marks padding and zeroes that token's row, while 0 keeps
  // it.
  w.AddOperator(schema::builtin::kSub, {ones, mask}, {keep}, OperatorOptions(schema::options::kSub));
  // The [1, 128, 1] shape lets the multiply broadcast each token's keep value across all 768
  // embedding columns.
  w.AddOperator(schema::builtin::kReshape, {keep, Shape(w, "keep_shape", {1, kTextTokens, 1})}, {keep_column});
  w.AddOperator(schema::builtin::kMul, {rows, keep_column}, {kept}, OperatorOptions(schema::options::kMul));
  // Summing over axis 1, the token axis, collapses [1, 128, 768] into [1, 768].
  w.AddOperator(schema::builtin::kSum, {kept, Shape(w, "axis", {1})}, {sum},
                OperatorOptions(schema::options::kReducer));
  w.AddOperator(schema::builtin::kL2Normalization, {sum}, {embedding}, OperatorOptions(schema::options::kL2Norm));
  w.SetInputs({ids, mask});
  w.SetOutputs({embedding});
  return Write(w, path, error);
}

bool WriteQuantizer(const std::string& path, std::string* error) {
  ModelWriter w;
  const int embedding = Float32(w, "embedding", {1, kEmbedding});
  const int weights = w.AddConstant("projection", {kCodebooks, kEmbedding}, Weights(kCodebooks * kEmbedding, 2));
  const int projected = Float32(w, "projected", {1, kCodebooks});
  const int magnitude = Float32(w, "magnitude", {1, kCodebooks});
  const int scaled = Float32(w, "scaled", {1, kCodebooks});
  const int folded = Float32(w, "folded", {1, kCodebooks});
  const int codes = w.AddTensor("codes", TensorType::kInt32, {1, kCodebooks});
  // The -1 bias index means no bias tensor. The [12, 768] weights are laid out as [outputs,
  // inputs], giving [1, 12].
  w.AddOperator(schema::builtin::kFullyConnected, {embedding, weights, -1}, {projected},
                OperatorOptions(schema::options::kFullyConnected));
  w.AddOperator(schema::builtin::kAbs, {projected}, {magnitude});
  w.AddOperator(schema::builtin::kMul, {magnitude, w.AddConstant("scale", {1}, std::vector<float>{1000.0f})}, {scaled},
                OperatorOptions(schema::options::kMul));
  // After abs and the scale of 1000, FloorMod 1024 gives values in [0, 1024), and Cast turns them
  // into int32 codes. For example, a projection of -2.5 becomes 2500, then 452.
  w.AddOperator(schema::builtin::kFloorMod, {scaled, w.AddConstant("codebook", {1}, std::vector<float>{1024.0f})},
                {folded});
  w.AddOperator(schema::builtin::kCast, {folded}, {codes});
  w.SetInputs({embedding});
  w.SetOutputs({codes});
  return Write(w, path, error);
}

bool WriteMapper(const std::string& path, std::string* error) {
  ModelWriter w;
  const int embedding = Float32(w, "embedding", {1, kEmbedding});
  const int noise = Float32(w, "noise", {1, kEmbedding});
  const int scaled_noise = Float32(w, "scaled_noise", {1, kEmbedding});
  const int mapped = Float32(w, "mapped", {1, kEmbedding});
  // A noise scale of 0.01 means the output equals embedding + noise / 100.
  w.AddOperator(schema::builtin::kMul, {noise, w.AddConstant("noise_scale", {1}, std::vector<float>{0.01f})},
                {scaled_noise}, OperatorOptions(schema::options::kMul));
  w.AddOperator(schema::builtin::kAdd, {embedding, scaled_noise}, {mapped}, OperatorOptions(schema::options::kAdd));
  w.SetInputs({embedding, noise});
  w.SetOutputs({mapped});
  return Write(w, path, error);
}

bool WriteAudioPreprocessor(const std::string& path, std::string* error) {
  // 160000 / 100 = 1600 samples per block.
  constexpr int kBlock = kAudioSamples / kAudioBlocks;
  ModelWriter w;
  const int samples = Float32(w, "samples", {1, kAudioSamples});
  const int blocks = Float32(w, "blocks", {kAudioBlocks, kBlock});
  const int weights = w.AddConstant("projection", {kFeaturesPerBlock, kBlock}, Weights(kFeaturesPerBlock * kBlock, 3));
  const int projected = Float32(w, "projected", {kAudioBlocks, kFeaturesPerBlock});
  const int magnitude = Float32(w, "magnitude", {kAudioBlocks, kFeaturesPerBlock});
  const int features = Float32(w, "features", {1, kAudioBlocks * kFeaturesPerBlock});
  // Each row of the [100, 1600] result holds 1600 consecutive samples.
  w.AddOperator(schema::builtin::kReshape, {samples, Shape(w, "block_shape", {kAudioBlocks, kBlock})}, {blocks});
  // The [4, 1600] weights map each block to 4 values, giving [100, 4].
  w.AddOperator(schema::builtin::kFullyConnected, {blocks, weights, -1}, {projected},
                OperatorOptions(schema::options::kFullyConnected));
  w.AddOperator(schema::builtin::kAbs, {projected}, {magnitude});
  // Flattening is block-major, so block b's four features sit at positions 4b to 4b + 3 of the
  // 400.
  w.AddOperator(schema::builtin::kReshape,
                {magnitude, Shape(w, "feature_shape", {1, kAudioBlocks * kFeaturesPerBlock})}, {features});
  w.SetInputs({samples});
  w.SetOutputs({features});
  return Write(w, path, error);
}

bool WriteMusicEncoder(const std::string& path, std::string* error) {
  constexpr int kFeatures = kAudioBlocks * kFeaturesPerBlock;
  ModelWriter w;
  const int features = Float32(w, "features", {1, kFeatures});
  // Weights are laid out [768, 400] as outputs by inputs, seeded 4, which differs from the other
  // models' seeds.
  const int weights = w.AddConstant("projection", {kEmbedding, kFeatures}, Weights(kEmbedding * kFeatures, 4));
  const int projected = Float32(w, "projected", {1, kEmbedding});
  const int embedding = Float32(w, "embedding", {1, kEmbedding});
  w.AddOperator(schema::builtin::kFullyConnected, {features, weights, -1}, {projected},
                OperatorOptions(schema::options::kFullyConnected));
  // Tanh keeps every embedding value within (-1, 1).
  w.AddOperator(schema::builtin::kTanh, {projected}, {embedding});
  w.SetInputs({features});
  w.SetOutputs({embedding});
  return Write(w, path, error);
}

}  // namespace

// Files are written in this order, and a failure leaves the earlier files in place.
bool WriteStyleModels(const std::string& dir, std::string* error) {
  return WriteTextEncoder(dir + "/text_encoder.tflite", error) &&
         WriteQuantizer(dir + "/pretrained_vector_quantizer.tflite", error) &&
         WriteMapper(dir + "/mapper.tflite", error) &&
         WriteAudioPreprocessor(dir + "/audio_preprocessor.tflite", error) &&
         WriteMusicEncoder(dir + "/music_encoder.tflite", error);
}

}  // namespace corvane::snapshot
