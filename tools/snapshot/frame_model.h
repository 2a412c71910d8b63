#pragma once

// A generation model of realistic shape and size, for measuring a whole
// frame: random weights, nothing musical, but every product, cache and
// sampling step a real one runs, in the generation model's call interface.
//
// Per call, over a guidance batch of four rows (full condition, style-free,
// note-free, drum-free):
// - the temporal decoder embeds the 141 condition tokens and the previous
//   frame's 12 ids and runs one step of pre-norm blocks (RMSNorm, RoPE,
//   grouped-query attention over a cache of `cache_frames` frames held in
//   state and written at a position held in state, SwiGLU);
// - the depth decoder runs 12 dependent steps of a smaller transformer over
//   this frame's positions; each ends in its codebook's head, combines the
//   four rows with the three guidance weights, keeps the top k, divides by
//   the temperature and samples from the state's key (forced tokens replace
//   the samples); the chosen code is embedded for the next step;
// - the audio decoder turns the 12 codes into 1920 stereo samples.
//
// State: the key, the previous-frame ids [1, 4, 1, 12], the position (int32
// [1]), then each temporal layer's key and value caches.

#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::snapshot {

struct TransformerSizes {
  int width = 0;
  int layers = 0;
  int query_heads = 0;
  int kv_heads = 0;
  int head_dim = 64;
  int mlp_width = 0;
};

struct FrameModelConfig {
  TransformerSizes temporal;
  TransformerSizes depth;
  int audio_width = 256;
  int cache_frames = 250;
  // Element type of the activations, caches, norms, embeddings and dense
  // weights, and of the scales and biases of quantised ones.
  mlx::core::Dtype dtype = mlx::core::float32;
  // 0: dense linear layers; else affine-quantised to this many bits in
  // groups of `group_size` along their input dimension.
  int bits = 0;
  int group_size = 64;
  std::uint64_t seed = 1;
  // Replaces every linear layer by a free reshaping of its input (same
  // output shape), so a benchmark can time the rest of the frame alone.
  bool weight_products = true;
};

// Temporal 1024 wide, 8 layers, 16/4 heads, MLP 2816; depth 512, 4 layers,
// 8/8 heads, MLP 1408: about 133 million parameters.
FrameModelConfig SmallFrameModel();
// Temporal 1536, 16 layers, 24/8 heads, MLP 4096; depth 768, 6 layers,
// 12/12 heads, MLP 2048: about 491 million parameters.
FrameModelConfig BaseFrameModel();
// The same structure a few thousand times smaller, for tests.
FrameModelConfig TinyFrameModel();

// Sets the weight format by name: "float32", "bfloat16", "q8" or "q4" (the
// quantised ones with bfloat16 activations). False for another name.
bool SetFrameModelFormat(const std::string& format, FrameModelConfig* config);

// Writes the model (".mlxfn", traces without and with one forced token
// frame) and its state file beside it.
bool WriteFrameModel(const std::string& model_path, const FrameModelConfig& config, std::string* error);

// Bytes one call reads at least: every weight it uses (the depth decoder's
// twelve times), the embedding rows it takes and the temporal caches.
std::size_t FrameModelBytesRead(const FrameModelConfig& config);

}  // namespace corvane::snapshot
