// A small transformer step exported by lib/mlx, run by lib/mlx, compared
// with what the real MLX 0.31 computed from the same file: float32 within
// rounding, and the other steps no farther than MLX's from the step whose
// products that sum in another order than MLX's (the quantised ones, and
// the half-precision ones with weights stored [n, k]) are computed in
// float64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "dense_reference.h"
#include "oracle_fixture.h"
#include "quantized_reference.h"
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

// float32 outputs agree to `relative` of the output's largest element: the
// products sum in another order than MLX's (and OpenBLAS's), and a sum that
// cancels to near zero keeps its terms' absolute rounding error, not a
// relative one. Other outputs agree bit for bit.
::testing::AssertionResult close_to_mlx(const mx::array& ours, const mx::array& oracle, float relative) {
  if (ours.dtype() != mx::float32 || oracle.dtype() != mx::float32 || ours.shape() != oracle.shape()) {
    return mlx_test::same_bits(ours, oracle);
  }
  std::vector<float> a = mlx_test::values<float>(ours), b = mlx_test::values<float>(oracle);
  float largest = 0;
  for (float v : b) largest = std::max(largest, std::fabs(v));
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(std::fabs(a[i] - b[i]) <= relative * largest)) {
      if (differ++ == 0) first = i;
    }
  }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ << " of " << a.size() << " elements differ by more than " << relative
                                       << " of " << largest << ", first [" << first << "]: ours " << a[first]
                                       << ", MLX " << b[first];
}

enum class Agreement { Float32Within1e5, NoLessAccurate };

std::vector<double> doubles(const mx::array& a) {
  std::vector<float> v = mlx_test::values<float>(mx::astype(a, mx::float32));
  return std::vector<double>(v.begin(), v.end());
}

void expect_step_matches_mlx(const std::string& name, Agreement agreement) {
  mlx_test::TransformerStepCase step = step_case(name);
  mlx_test::OracleFixture fixture = mlx_test::load_oracle_fixture("transformer_step_" + name + ".safetensors");
  std::string path = mlx_test::temp_dir() + "/" + name + ".mlxfn";
  std::string error;
  ASSERT_TRUE(corvane::testing::WriteTransformerStep(path, step.config, &error)) << error;
  // The oracle's outputs belong to one exact file; a change to the export or
  // to the step builder needs new outputs (see transformer_step_cases.h).
  ASSERT_EQ(corvane::oracle_fixtures::StepFileHash(mlx_test::read_file(path)), fixture.metadata["mlxfn_fnv1a64"])
      << "the step file lib/mlx exports is not the one the fixture was made from";

  mx::ImportedFunction f = mx::import_function(path);
  const mx::Args inputs = corvane::testing::TransformerStepInputs(step.config);
  std::vector<mx::array> outputs = f(inputs);
  ASSERT_EQ(outputs.size(), fixture.arrays.size());
  std::vector<mx::array> reference;
  if (agreement == Agreement::NoLessAccurate) {
    mlx_test::ScopedReferenceQuantizedKernels exact_quantized;
    mlx_test::ScopedReferenceDenseKernels exact_dense;
    reference = f(inputs);
    mx::eval(reference);
  }
  // Logits, the greedy token, then each layer's key and value cache.
  for (size_t i = 0; i < outputs.size(); ++i) {
    const mx::array& oracle = fixture.at(std::to_string(i));
    if (agreement == Agreement::NoLessAccurate) {
      if (mx::issubdtype(oracle.dtype(), mx::floating)) {
        EXPECT_TRUE(mlx_test::no_less_accurate(outputs[i], oracle, doubles(reference[i]))) << name << " output " << i;
      } else {
        EXPECT_TRUE(mlx_test::same_bits(outputs[i], reference[i])) << name << " output " << i;
      }
    } else {
      EXPECT_TRUE(close_to_mlx(outputs[i], oracle, 1e-5f)) << name << " output " << i;
    }
  }
}

}  // namespace

// The greedy token is the one the reference step picks.
TEST(TransformerStepOracle, BFloat16StepIsNoLessAccurateThanMlx) {
  expect_step_matches_mlx("bfloat16", Agreement::NoLessAccurate);
}

TEST(TransformerStepOracle, Float16StepIsNoLessAccurateThanMlx) {
  expect_step_matches_mlx("float16", Agreement::NoLessAccurate);
}

TEST(TransformerStepOracle, FourBitStepIsNoLessAccurateThanMlx) {
  expect_step_matches_mlx("bfloat16_4bit", Agreement::NoLessAccurate);
}

TEST(TransformerStepOracle, EightBitStepIsNoLessAccurateThanMlx) {
  expect_step_matches_mlx("bfloat16_8bit", Agreement::NoLessAccurate);
}

TEST(TransformerStepOracle, Float32StepMatchesMlxWithinOnePartIn100000) {
  expect_step_matches_mlx("float32", Agreement::Float32Within1e5);
}
