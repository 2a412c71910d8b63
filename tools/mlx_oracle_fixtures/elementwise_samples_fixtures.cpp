// For float32, bfloat16 and float16 an input vector "<dtype>.input" and
// MLX's results on it, "<dtype>.<op>". Binary ops pair the input with
// itself reversed.
//   mlx_oracle_elementwise_samples_fixtures <file.safetensors>
//
// float32: bit patterns spread over the whole range, a grid over
// [-100, 100], arguments where exp's k = x * log2(e) lies a few ulp from a
// half-integer, and edges of exp's range and of sin/cos's reduction.
// Half types: every 32nd bit pattern and a grid over [-20, 20].
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"
#include "tools/mlx_oracle_fixtures/own_math_ops.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

std::vector<float> float32_inputs() {
  std::vector<float> v;
  for (uint32_t i = 0; i < 1024; ++i) {
    v.push_back(from_bits(i * 2654435761u));
  }
  for (int i = 0; i < 1024; ++i) {
    v.push_back(-100.0f + 200.0f * (static_cast<float>(i) + 0.5f) / 1024.0f);
  }
  for (int k = -126; k <= 126; ++k) {
    float x = (static_cast<float>(k) + 0.5f) / 1.442695f;
    v.insert(v.end(), {std::nextafter(x, -INFINITY), x, std::nextafter(x, INFINITY)});
  }
  const float edges[] = {0.0f,          -0.0f,      INFINITY,   -INFINITY,  NAN,     -NAN,   88.0f,   88.00001f,
                         88.72f,        -88.0f,     -87.9f,     -87.68f,    -87.6f,  1e-45f, -1e-45f, 1.17549435e-38f,
                         3.4028235e38f, 0.7853982f, 1.5707964f, 3.1415927f, 8192.5f, 1e5f,   1e7f,    3.37e9f,
                         1e10f,         7.2e18f,    9.3e18f,    1e20f};
  v.insert(v.end(), std::begin(edges), std::end(edges));
  return v;
}

mx::array half_inputs(mx::Dtype dtype) {
  mx::array patterns = mx::slice(fx::AllBitPatterns(dtype), {0}, {65536}, {32});
  std::vector<float> grid;
  for (int i = 0; i < 1024; ++i) {
    grid.push_back(-20.0f + 40.0f * static_cast<float>(i) / 1023.0f);
  }
  return mx::concatenate({patterns, mx::astype(mx::array(grid.data(), {1024}), dtype)});
}

mx::array reversed(const mx::array& x) {
  int n = x.shape(0);
  return mx::take(x, mx::arange(n - 1, -1, -1), 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = fx::OutputFile(argc, argv, "mlx_oracle_elementwise_samples_fixtures");
  const std::vector<std::pair<const char*, fx::UnaryOp>> shared_ops = {
      {"erf", [](const mx::array& x) { return mx::erf(x); }},
      {"sign", [](const mx::array& x) { return mx::sign(x); }},
      {"logaddexp", [](const mx::array& x) { return mx::logaddexp(x, reversed(x)); }},
      {"maximum", [](const mx::array& x) { return mx::maximum(x, reversed(x)); }},
      {"minimum", [](const mx::array& x) { return mx::minimum(x, reversed(x)); }},
  };
  std::unordered_map<std::string, mx::array> out;
  std::vector<float> f32 = float32_inputs();
  const std::pair<const char*, mx::array> inputs[] = {
      {"float32", mx::array(f32.data(), {static_cast<int>(f32.size())})},
      {"bfloat16", half_inputs(mx::bfloat16)},
      {"float16", half_inputs(mx::float16)},
  };
  for (const auto& [name, x] : inputs) {
    std::string prefix = std::string(name) + ".";
    out.insert({prefix + "input", x});
    for (const auto& [op, f] : shared_ops) {
      out.insert({prefix + op, f(x)});
    }
    if (x.dtype() == mx::float32) {
      for (const auto& [op, f] : fx::OwnMathOps()) {
        out.insert({prefix + op, f(x)});
      }
    }
  }
  fx::Save(path, out);
  return 0;
}
