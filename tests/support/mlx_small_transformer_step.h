#pragma once

// The small transformer step tests run: two layers of grouped-query attention
// on a 32-entry cache, decoding at position 20. The real MLX's outputs of it
// in each weight format are kept as fixtures (tests/lib/mlx/
// transformer_step_cases.h), so its sizes change only with them.

#include "tests/support/mlx_transformer_step.h"

namespace corvane::testing {

inline TransformerStepConfig SmallTransformerStep(mlx::core::Dtype dtype = mlx::core::float32, int bits = 0) {
  TransformerStepConfig c;
  c.width = 256;
  c.layers = 2;
  c.query_heads = 4;
  c.kv_heads = 2;
  c.head_dim = 64;
  c.mlp_width = 512;
  c.vocabulary = 512;
  c.cache_length = 32;
  c.position = 20;
  c.dtype = dtype;
  c.bits = bits;
  return c;
}

}  // namespace corvane::testing
