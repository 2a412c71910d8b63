// Inputs full of equal values, "<case>.input", and MLX's sort, argsort,
// partition, argpartition and topk of them along one axis, "<case>.<op>".
// Which of several equal values a partition puts where is the point: MLX
// breaks ties by index.
//   mlx_oracle_sort_ties_fixtures <file.safetensors>
//
// Cases: bfloat16 logits (4 rows of 256 in 12 levels, with -0, +0 and a
// NaN), float32 (3 rows of 100 in 5 levels, some NaNs) and int32 sorted
// along the first of two axes (64 by 3 in 4 levels).
#include <cmath>
#include <string>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

// A fixed pseudo-random integer in [0, levels) for index i.
int level(int i, int levels) { return static_cast<int>((static_cast<unsigned>(i) * 2654435761u) >> 16) % levels; }

mx::array bfloat16_logits() {
  std::vector<float> v;
  for (int i = 0; i < 4 * 256; ++i) {
    v.push_back(0.25f * static_cast<float>(level(i, 12)) - 1.0f);
  }
  v[5] = -0.0f;
  v[300] = NAN;
  v[700] = -0.0f;
  return mx::astype(mx::array(v.data(), {4, 256}), mx::bfloat16);
}

mx::array float32_ties() {
  std::vector<float> v;
  for (int i = 0; i < 3 * 100; ++i) {
    v.push_back(i % 23 == 7 ? NAN : static_cast<float>(level(i + 5000, 5)));
  }
  return mx::array(v.data(), {3, 100});
}

mx::array int32_ties() {
  std::vector<int32_t> v;
  for (int i = 0; i < 64 * 3; ++i) {
    v.push_back(level(i + 9000, 4) - 2);
  }
  return mx::array(v.data(), {64, 3});
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = fx::OutputFile(argc, argv, "mlx_oracle_sort_ties_fixtures");
  struct Case {
    const char* name;
    mx::array input;
    int axis;
    int k;  // the top-k size
  };
  const Case cases[] = {
      {"bfloat16_logits", bfloat16_logits(), -1, 40},
      {"float32_ties", float32_ties(), -1, 10},
      {"int32_ties", int32_ties(), 0, 8},
  };
  std::unordered_map<std::string, mx::array> out;
  for (const auto& c : cases) {
    std::string prefix = std::string(c.name) + ".";
    int n = c.input.shape(c.axis);
    out.insert({prefix + "input", c.input});
    out.insert({prefix + "sort", mx::sort(c.input, c.axis)});
    out.insert({prefix + "argsort", mx::argsort(c.input, c.axis)});
    out.insert({prefix + "partition", mx::partition(c.input, -c.k, c.axis)});
    out.insert({prefix + "argpartition_first", mx::argpartition(c.input, 0, c.axis)});
    out.insert({prefix + "argpartition_middle", mx::argpartition(c.input, n / 2, c.axis)});
    out.insert({prefix + "argpartition_top", mx::argpartition(c.input, -c.k, c.axis)});
    out.insert({prefix + "topk", mx::topk(c.input, c.k, c.axis)});
  }
  fx::Save(path, out);
  return 0;
}
