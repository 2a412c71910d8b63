// A small transformer step exported by lib/mlx, run by lib/mlx, compared bit
// for bit with what the real MLX 0.31 computed from the same file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "oracle_fixture.h"
#include "reference.h"
#include "tools/mlx_oracle_fixtures/step_file_hash.h"
#include "transformer_step_cases.h"

namespace mx = mlx::core;

namespace {

mlx_test::TransformerStepCase step_case(const std::string& name) {
  for (const auto& c : mlx_test::oracle_transformer_steps()) {
    if (c.name == name) {
      return c;
    }
  }
  ADD_FAILURE() << "no transformer step case " << name;
  return {};
}

void expect_step_matches_mlx(const std::string& name) {
  mlx_test::TransformerStepCase step = step_case(name);
  mlx_test::OracleFixture fixture = mlx_test::load_oracle_fixture("transformer_step_" + name + ".safetensors");
  std::string path = mlx_test::temp_dir() + "/" + name + ".mlxfn";
  std::string error;
  ASSERT_TRUE(corvane::testing::WriteTransformerStep(path, step.config, &error)) << error;
  // The oracle's outputs belong to one exact file; a change to the export or
  // to the step builder needs new outputs (see transformer_step_cases.h).
  ASSERT_EQ(corvane::oracle_fixtures::StepFileHash(mlx_test::read_file(path)), fixture.metadata["mlxfn_fnv1a64"])
      << "the step file lib/mlx exports is not the one the fixture was made from";

  std::vector<mx::array> outputs = mx::import_function(path)(corvane::testing::TransformerStepInputs(step.config));
  ASSERT_EQ(outputs.size(), fixture.arrays.size());
  // Logits, the greedy token, then each layer's key and value cache.
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_TRUE(mlx_test::same_bits(outputs[i], fixture.at(std::to_string(i)))) << name << " output " << i;
  }
}

}  // namespace

TEST(TransformerStepOracle, BFloat16StepMatchesMlxBitForBit) { expect_step_matches_mlx("bfloat16"); }

TEST(TransformerStepOracle, FourBitStepMatchesMlxBitForBit) { expect_step_matches_mlx("bfloat16_4bit"); }
