// MLX's exp, sin, cos, rsqrt and sigmoid of every bfloat16 and float16 bit
// pattern, one file per type (DIR/unary_bit_patterns_<dtype>.safetensors),
// stored as "<dtype>.<op>" with the output for pattern i at index i. The
// inputs are not stored: tests make the same 65536 patterns.
//   mlx_oracle_unary_bit_patterns_fixtures <dir>
#include <iostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "tools/mlx_oracle_fixtures/fixture_file.h"
#include "tools/mlx_oracle_fixtures/own_math_ops.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mlx_oracle_unary_bit_patterns_fixtures DIR" << std::endl;
    return 2;
  }
  const std::string dir = argv[1];
  for (auto [name, dtype] : {std::pair{"bfloat16", mx::bfloat16}, std::pair{"float16", mx::float16}}) {
    std::unordered_map<std::string, mx::array> out;
    mx::array x = fx::AllBitPatterns(dtype);
    for (const auto& [op, f] : fx::OwnMathOps()) {
      out.insert({std::string(name) + "." + op, f(x)});
    }
    fx::Save(dir + "/unary_bit_patterns_" + name + ".safetensors", out);
  }
  return 0;
}
