#pragma once

// The unary ops that run on MLX's own polynomials or round inside (exp,
// sin, cos, rsqrt, sigmoid), by name: what the fixture programs record and
// tests/lib/mlx checks. Plain MLX client code, so it builds against lib/mlx
// and the real MLX alike.

#include <functional>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

namespace corvane::oracle_fixtures {

using UnaryOp = std::function<mlx::core::array(const mlx::core::array&)>;

inline const std::vector<std::pair<const char*, UnaryOp>>& OwnMathOps() {
  namespace mx = mlx::core;
  static const std::vector<std::pair<const char*, UnaryOp>> ops = {
      {"exp", [](const mx::array& x) { return mx::exp(x); }},
      {"sin", [](const mx::array& x) { return mx::sin(x); }},
      {"cos", [](const mx::array& x) { return mx::cos(x); }},
      {"rsqrt", [](const mx::array& x) { return mx::rsqrt(x); }},
      {"sigmoid", [](const mx::array& x) { return mx::sigmoid(x); }},
  };
  return ops;
}

}  // namespace corvane::oracle_fixtures
