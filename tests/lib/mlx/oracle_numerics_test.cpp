// Single operations compared bit for bit with what the real MLX 0.31 CPU
// backend computed for the same inputs (tests/fixtures/mlx-oracle, written
// by tools/mlx_oracle_fixtures).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/mlx.h"
#include "oracle_fixture.h"

namespace mx = mlx::core;
using mlx_test::all_bit_patterns;
using mlx_test::fixture_array;
using mlx_test::load_oracle_fixture;
using mlx_test::same_bits;

namespace {

using UnaryOp = std::function<mx::array(const mx::array&)>;

const std::vector<std::pair<std::string, UnaryOp>>& polynomial_and_rounding_ops() {
  static const std::vector<std::pair<std::string, UnaryOp>> ops = {
      {"exp", [](const mx::array& x) { return mx::exp(x); }},
      {"sin", [](const mx::array& x) { return mx::sin(x); }},
      {"cos", [](const mx::array& x) { return mx::cos(x); }},
      {"rsqrt", [](const mx::array& x) { return mx::rsqrt(x); }},
      {"sigmoid", [](const mx::array& x) { return mx::sigmoid(x); }},
  };
  return ops;
}

}  // namespace

// MLX's own exp and sin/cos polynomials, rsqrt's rounding of the square
// root, sigmoid's rounding of e^|x|, and MLX's NaN bits.
TEST(OracleNumerics, HalfPrecisionUnaryOpsMatchMlxOnEveryBitPattern) {
  auto fixture = load_oracle_fixture("unary-bit-patterns.safetensors");
  for (auto [name, dtype] : {std::pair{"bfloat16", mx::bfloat16}, std::pair{"float16", mx::float16}}) {
    mx::array x = all_bit_patterns(dtype);
    for (const auto& [op, f] : polynomial_and_rounding_ops()) {
      std::string key = std::string(name) + "." + op;
      EXPECT_TRUE(same_bits(f(x), fixture_array(fixture, key), &x)) << key;
    }
  }
}
