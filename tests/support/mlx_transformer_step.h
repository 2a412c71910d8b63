#pragma once

// One decoding step of a small llama-style transformer, written as plain MLX
// client code so the same source builds against lib/mlx and the real MLX.
// Tests and benchmarks use it to compare the two libraries on a realistic
// graph: the same weights, inputs and exported file in both.

#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

struct TransformerStepConfig {
  int width = 1024;
  int layers = 8;
  int query_heads = 16;
  int kv_heads = 4;
  int head_dim = 64;
  int mlp_width = 2816;
  int vocabulary = 4096;
  int cache_length = 256;
  // Element type of the activations, the caches, the norms, the embedding
  // and dense weights, and the scales and biases of quantised ones.
  mlx::core::Dtype dtype = mlx::core::float32;
  // 0: dense projections; otherwise the projections are affine-quantised to
  // this many bits in groups of `group_size` along their input dimension.
  // The embedding (also the output projection) stays dense.
  int bits = 0;
  int group_size = 64;
  std::uint32_t seed = 1;
  // Where the step writes into the cache; positions before it hold values.
  int position = 100;
  // Replaces every weight product by a free reshaping of its input (same
  // output shape), so a benchmark can time the rest of the step alone.
  bool weight_products = true;
};

// The step's function: inputs are the token (int32 [1]), the position (int32
// scalar), then for each layer its key cache and its value cache, each
// [1, kv_heads, cache_length, head_dim]. Outputs are the logits [1,
// vocabulary], the greedy token (uint32 [1]) and the updated caches in input
// order. The weights are made once and captured, so an export writes them
// into the file as constants, as a real exported model carries its weights.
std::function<std::vector<mlx::core::array>(const mlx::core::Args&)> MakeTransformerStep(
    const TransformerStepConfig& config);

// Deterministic inputs for the step (token, position, caches from the seed).
mlx::core::Args TransformerStepInputs(const TransformerStepConfig& config);

// Exports the step traced on TransformerStepInputs to an ".mlxfn" file.
bool WriteTransformerStep(const std::string& path, const TransformerStepConfig& config, std::string* error);

// Bytes one call must read at least: every weight once and both caches.
std::size_t TransformerStepBytesRead(const TransformerStepConfig& config);

// Deterministic weights of a rows x cols matrix, each value exactly
// representable in float32, bfloat16 and float16.
std::vector<float> StepWeights(int rows, int cols, std::uint32_t stream);

// A matrix quantised along its rows as MLX lays it out: `words` holds each
// row's values as one little-endian bit stream of `bits`-bit codes in uint32
// words (lowest bits first), one scale and bias per group of codes.
// Scales and biases are exactly representable in bfloat16 and float16, and
// scale * code + bias is exact in float32.
struct AffineQuantized {
  int rows = 0, cols = 0, bits = 0, group_size = 0;
  std::vector<std::uint32_t> words;
  std::vector<float> scales, biases;

  std::vector<float> Dequantized() const;
};

// Fails (false, with the reason) when cols is not a whole number of groups or
// a row's bits do not fill whole words.
bool QuantizeAffine(const std::vector<float>& weights, int rows, int cols, int bits, int group_size,
                    AffineQuantized* out, std::string* error);

}  // namespace corvane::testing
