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

#include "tests/support/mlx_small_transformer_step.h"
#include "tests/support/mlx_transformer_step.h"

namespace mlx_test {

struct TransformerStepCase {
  std::string name;
  corvane::testing::TransformerStepConfig config;
};

inline std::vector<TransformerStepCase> oracle_transformer_steps() {
  namespace mx = mlx::core;
  using corvane::testing::SmallTransformerStep;
  return {{"bfloat16", SmallTransformerStep(mx::bfloat16)},
          {"float16", SmallTransformerStep(mx::float16)},
          {"float32", SmallTransformerStep(mx::float32)},
          {"bfloat16_4bit", SmallTransformerStep(mx::bfloat16, 4)},
          {"bfloat16_8bit", SmallTransformerStep(mx::bfloat16, 8)}};
}

}  // namespace mlx_test
