// Single operations compared bit for bit with what the real MLX 0.31 CPU
// backend computed for the same inputs (tests/fixtures/mlx-oracle, written
// by tools/mlx_oracle_fixtures). The math functions run at each kernel
// level (kernel_levels.h).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/mlx.h"
#include "kernel_levels.h"
#include "oracle_fixture.h"
#include "tools/mlx_oracle_fixtures/own_math_ops.h"

namespace mx = mlx::core;
using corvane::oracle_fixtures::OwnMathOps;
using corvane::oracle_fixtures::UnaryOp;
using mlx_test::all_bit_patterns;
using mlx_test::load_oracle_fixture;
using mlx_test::same_bits;

namespace {

// Runs each test at the kernel level its parameter names.
class OracleMath : public ::testing::TestWithParam<mx::VectorLevel> {
 protected:
  void SetUp() override { level_.emplace(GetParam()); }
  void TearDown() override { level_.reset(); }

 private:
  std::optional<mlx_test::ScopedKernelLevel> level_;
};

INSTANTIATE_TEST_SUITE_P(KernelLevels, OracleMath, ::testing::ValuesIn(mlx_test::kernel_levels()),
                         [](const ::testing::TestParamInfo<mx::VectorLevel>& info) {
                           return mlx_test::kernel_level_name(info.param);
                         });

}  // namespace

// MLX's own exp and sin/cos polynomials, rsqrt's rounding of the square
// root, sigmoid's rounding of e^|x|, and MLX's NaN bits.
TEST_P(OracleMath, HalfPrecisionUnaryOpsMatchMlxOnEveryBitPattern) {
  for (auto [name, dtype] : {std::pair{"bfloat16", mx::bfloat16}, std::pair{"float16", mx::float16}}) {
    auto fixture = load_oracle_fixture(std::string("unary_bit_patterns_") + name + ".safetensors");
    mx::array x = all_bit_patterns(dtype);
    for (const auto& [op, f] : OwnMathOps()) {
      std::string key = std::string(name) + "." + op;
      EXPECT_TRUE(same_bits(f(x), fixture.at(key), &x)) << key;
    }
  }
}

namespace {

mx::array reversed(const mx::array& x) {
  int n = x.shape(0);
  return mx::take(x, mx::arange(n - 1, -1, -1), 0);
}

}  // namespace

// The same functions on float32, and the ops whose rounding of
// intermediate values or NaN handling follows MLX's: erf through MLX's exp,
// logaddexp rounding every step to the element type, sign of NaN being 0,
// maximum and minimum returning an operand's own NaN.
TEST_P(OracleMath, ElementwiseOpsMatchMlxOnSamples) {
  auto fixture = load_oracle_fixture("elementwise_samples.safetensors");
  struct Op {
    std::string name;
    UnaryOp f;
    bool float32_only;
  };
  std::vector<Op> ops = {
      {"erf", [](const mx::array& x) { return mx::erf(x); }, false},
      {"sign", [](const mx::array& x) { return mx::sign(x); }, false},
      {"logaddexp", [](const mx::array& x) { return mx::logaddexp(x, reversed(x)); }, false},
      {"maximum", [](const mx::array& x) { return mx::maximum(x, reversed(x)); }, false},
      {"minimum", [](const mx::array& x) { return mx::minimum(x, reversed(x)); }, false},
  };
  for (const auto& [name, f] : OwnMathOps()) {
    ops.push_back({name, f, true});
  }
  for (const char* dtype : {"float32", "bfloat16", "float16"}) {
    mx::array x = fixture.at(std::string(dtype) + ".input");
    for (const auto& op : ops) {
      if (op.float32_only && x.dtype() != mx::float32) {
        continue;
      }
      std::string key = std::string(dtype) + "." + op.name;
      // Which NaN erf returns for a NaN depends on the order MLX's fused
      // steps meet it; only its being NaN is compared.
      auto nans = op.name == "erf" ? mlx_test::NanBits::AnyNan : mlx_test::NanBits::Exact;
      EXPECT_TRUE(same_bits(op.f(x), fixture.at(key), &x, nans)) << key;
    }
  }
}

// Softmax and logsumexp through MLX's exp, in float or (softmax of half
// types, unless precise) in the element type; a row's max is MLX's NaN
// when the row holds one.
TEST_P(OracleMath, RowReductionsMatchMlx) {
  auto fixture = load_oracle_fixture("row_reductions.safetensors");
  const std::vector<std::pair<std::string, UnaryOp>> ops = {
      {"softmax", [](const mx::array& x) { return mx::softmax(x, -1); }},
      {"softmax_precise", [](const mx::array& x) { return mx::softmax(x, -1, true); }},
      {"logsumexp", [](const mx::array& x) { return mx::logsumexp(x, -1); }},
      {"max", [](const mx::array& x) { return mx::max(x, -1); }},
  };
  for (const char* dtype : {"float32", "bfloat16", "float16"}) {
    mx::array x = fixture.at(std::string(dtype) + ".input");
    for (const auto& [op, f] : ops) {
      std::string key = std::string(dtype) + "." + op;
      EXPECT_TRUE(same_bits(f(x), fixture.at(key))) << key;
    }
  }
}

// Partitions put equal values in index order, as MLX's do, so a top-k of
// tied logits selects the same entries in the same places.
TEST(OracleNumerics, SortsAndPartitionsOrderTiesAsMlx) {
  auto fixture = load_oracle_fixture("sort_ties.safetensors");
  struct Case {
    const char* name;
    int axis;
    int k;
  };
  for (const Case& c : {Case{"bfloat16_logits", -1, 40}, Case{"float32_ties", -1, 10}, Case{"int32_ties", 0, 8}}) {
    mx::array x = fixture.at(std::string(c.name) + ".input");
    int n = x.shape(c.axis);
    const std::pair<const char*, mx::array> ops[] = {
        {"sort", mx::sort(x, c.axis)},
        {"argsort", mx::argsort(x, c.axis)},
        {"partition", mx::partition(x, -c.k, c.axis)},
        {"argpartition_first", mx::argpartition(x, 0, c.axis)},
        {"argpartition_middle", mx::argpartition(x, n / 2, c.axis)},
        {"argpartition_top", mx::argpartition(x, -c.k, c.axis)},
        {"topk", mx::topk(x, c.k, c.axis)},
    };
    for (const auto& [op, result] : ops) {
      std::string key = std::string(c.name) + "." + op;
      EXPECT_TRUE(same_bits(result, fixture.at(key))) << key;
    }
  }
}
