#pragma once

// The small transformer steps whose outputs the real MLX computed from the
// file lib/mlx exports (tests/fixtures/mlx-oracle/transformer_step_NAME.
// safetensors): one per weight format of real snapshots. To make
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
  corvane::testing::TransformerStepConfig f16 = c;
  f16.dtype = mlx::core::float16;
  corvane::testing::TransformerStepConfig f32 = c;
  f32.dtype = mlx::core::float32;
  corvane::testing::TransformerStepConfig q4 = c;
  q4.bits = 4;
  q4.group_size = 64;
  corvane::testing::TransformerStepConfig q8 = c;
  q8.bits = 8;
  q8.group_size = 64;
  return {{"bfloat16", c}, {"float16", f16}, {"float32", f32}, {"bfloat16_4bit", q4}, {"bfloat16_8bit", q8}};
}

}  // namespace mlx_test
