#pragma once

// The small transformer steps whose outputs the real MLX computed from the
// file lib/mlx exports (tests/fixtures/mlx-oracle/transformer_step_NAME.
// safetensors): one with bfloat16 weights, one with 4-bit weights. To make
// the outputs again after a change to the export or the step builder:
//   mlx_write_transformer_steps STEP_DIR       (built against lib/mlx)
//   mlx_oracle_transformer_step_fixtures STEP_DIR tests/fixtures/mlx-oracle
//                                              (tools/mlx_oracle_fixtures)

#include <string>
#include <vector>

#include "tests/support/mlx_transformer_step.h"

namespace mlx_test {

struct TransformerStepCase {
  std::string name;
  corvane::testing::TransformerStepConfig config;
};

inline std::vector<TransformerStepCase> oracle_transformer_steps() {
  corvane::testing::TransformerStepConfig c;
  c.width = 256;
  c.layers = 2;
  c.query_heads = 4;
  c.kv_heads = 2;
  c.head_dim = 64;
  c.mlp_width = 512;
  c.vocabulary = 512;
  c.cache_length = 32;
  c.position = 20;
  c.dtype = mlx::core::bfloat16;
  corvane::testing::TransformerStepConfig q4 = c;
  q4.bits = 4;
  q4.group_size = 64;
  return {{"bfloat16", c}, {"bfloat16_4bit", q4}};
}

}  // namespace mlx_test
