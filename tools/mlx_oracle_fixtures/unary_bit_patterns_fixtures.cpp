// MLX's exp, sin, cos, rsqrt and sigmoid of every bfloat16 and float16 bit
// pattern, stored as "<dtype>.<op>" with the output for pattern i at index
// i. The inputs are not stored: tests make the same 65536 patterns.
//   mlx_oracle_unary_bit_patterns_fixtures <file.safetensors>
#include <string>
#include <utility>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"
#include "tools/mlx_oracle_fixtures/own_math_ops.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

int main(int argc, char** argv) {
  std::string path = fx::OutputFile(argc, argv, "mlx_oracle_unary_bit_patterns_fixtures");
  std::unordered_map<std::string, mx::array> out;
  for (auto [name, dtype] : {std::pair{"bfloat16", mx::bfloat16}, std::pair{"float16", mx::float16}}) {
    mx::array x = fx::AllBitPatterns(dtype);
    for (const auto& [op, f] : fx::OwnMathOps()) {
      out.insert({std::string(name) + "." + op, f(x)});
    }
  }
  fx::Save(path, out);
  return 0;
}
