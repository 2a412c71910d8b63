// For float32, bfloat16 and float16 an input "<dtype>.input" of 12 rows of
// 64 values and MLX's softmax (plain and precise), logsumexp and max along
// each row, "<dtype>.<op>".
//   mlx_oracle_row_reductions_fixtures <file.safetensors>
//
// Rows: spreads of 1, 10 and 100 around different centres, many ties, a
// masked row holding the lowest float, one with -inf, one with a NaN, one
// all -inf, and one with values near the type's largest.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

constexpr int kCols = 64;

// A fixed pseudo-random value in [-1, 1) for (row, column).
float wobble(int row, int col) {
  unsigned h = static_cast<unsigned>(row * 7919 + col * 104729) * 2654435761u;
  return static_cast<float>(h >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

std::vector<float> rows(float largest) {
  std::vector<float> v;
  auto row = [&](auto value) {
    for (int c = 0; c < kCols; ++c) {
      v.push_back(value(c));
    }
  };
  int r = 0;
  for (float spread : {1.0f, 10.0f, 100.0f}) {
    for (float centre : {0.0f, 7.5f}) {
      row([&](int c) { return centre + spread * wobble(r, c); });
      ++r;
    }
  }
  row([&](int c) { return static_cast<float>(c % 4); });
  row([&](int c) { return c % 3 == 0 ? std::numeric_limits<float>::lowest() : 3.0f * wobble(7, c); });
  row([&](int c) { return c % 5 == 0 ? -INFINITY : 3.0f * wobble(8, c); });
  row([&](int c) { return c == 17 ? NAN : wobble(9, c); });
  row([&](int) { return -INFINITY; });
  row([&](int c) { return largest * (0.5f + 0.5f * wobble(11, c)); });
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = fx::OutputFile(argc, argv, "mlx_oracle_row_reductions_fixtures");
  std::unordered_map<std::string, mx::array> out;
  const std::pair<const char*, mx::Dtype> dtypes[] = {
      {"float32", mx::float32}, {"bfloat16", mx::bfloat16}, {"float16", mx::float16}};
  for (const auto& [name, dtype] : dtypes) {
    float largest = dtype == mx::float16 ? 65504.0f : 3.0e38f;
    std::vector<float> v = rows(largest);
    mx::array x = mx::astype(mx::array(v.data(), {static_cast<int>(v.size()) / kCols, kCols}), dtype);
    std::string prefix = std::string(name) + ".";
    out.insert({prefix + "input", x});
    out.insert({prefix + "softmax", mx::softmax(x, -1)});
    out.insert({prefix + "softmax_precise", mx::softmax(x, -1, true)});
    out.insert({prefix + "logsumexp", mx::logsumexp(x, -1)});
    out.insert({prefix + "max", mx::max(x, -1)});
  }
  fx::Save(path, out);
  return 0;
}
