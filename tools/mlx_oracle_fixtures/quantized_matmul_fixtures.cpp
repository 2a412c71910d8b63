// QuantizedMatmul (affine) of the real MLX for every bits and group size
// it accepts, in bfloat16, with float16 and float32 at the usual formats,
// more rows, batched rows, and weights used untransposed (keys
// "<case>.<role>", roles x, w, scales, biases, out). Beside the file,
// NAME.mlxfn is a function MLX exported that holds such products of its
// inputs with weights it keeps as constants, NAME.io.safetensors its
// inputs, outputs and those weights (keys "weights_<output>.<role>").
//   mlx_oracle_quantized_matmul_fixtures <NAME.safetensors>

#include <iostream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

std::unordered_map<std::string, mx::array> out;

// weights: [n, k] when transposed, else [k, n]; quantised along their last axis.
void add_case(const std::string& name, mx::Dtype t, const mx::Shape& x_shape, const mx::Shape& weights, bool transpose,
              int group_size, int bits) {
  mx::array x = mx::astype(mx::random::normal(x_shape), t);
  std::vector<mx::array> q = mx::quantize(mx::astype(mx::random::normal(weights), t), group_size, bits);
  out.insert_or_assign(name + ".x", x);
  out.insert_or_assign(name + ".w", q[0]);
  out.insert_or_assign(name + ".scales", q[1]);
  out.insert_or_assign(name + ".biases", q[2]);
  out.insert_or_assign(name + ".out", mx::quantized_matmul(x, q[0], q[1], q[2], transpose, group_size, bits));
}

}  // namespace

// x [2, 128] and z [2, 40] in bfloat16, y [1, 64] in float32, against
// weights of 4, 8, 3 and 5 bits used transposed and 6 and 2 bits
// untransposed.
void export_graph(const std::string& stem) {
  auto quantized = [](const mx::Shape& shape, mx::Dtype t, int group_size, int bits) {
    std::vector<mx::array> q = mx::quantize(mx::astype(mx::random::normal(shape), t), group_size, bits);
    mx::eval(q);
    return q;
  };
  auto w4 = quantized({24, 128}, mx::bfloat16, 64, 4), w8 = quantized({24, 128}, mx::bfloat16, 32, 8);
  auto w3 = quantized({24, 128}, mx::bfloat16, 128, 3), w6 = quantized({40, 64}, mx::bfloat16, 32, 6);
  auto w2 = quantized({64, 32}, mx::float32, 32, 2);
  auto w5 = quantized({24, 128}, mx::bfloat16, 64, 5);
  auto fun = [=](const mx::Args& a) {
    const mx::array &x = a[0], &z = a[1], &y = a[2];
    return std::vector<mx::array>{mx::quantized_matmul(x, w4[0], w4[1], w4[2], true, 64, 4),
                                  mx::quantized_matmul(x, w8[0], w8[1], w8[2], true, 32, 8),
                                  mx::quantized_matmul(x, w3[0], w3[1], w3[2], true, 128, 3),
                                  mx::quantized_matmul(z, w6[0], w6[1], w6[2], false, 32, 6),
                                  mx::quantized_matmul(y, w2[0], w2[1], w2[2], false, 32, 2),
                                  mx::quantized_matmul(x, w5[0], w5[1], w5[2], true, 64, 5)};
  };
  mx::Args inputs{mx::astype(mx::random::normal({2, 128}), mx::bfloat16),
                  mx::astype(mx::random::normal({2, 40}), mx::bfloat16), mx::random::normal({1, 64})};
  mx::eval(inputs);
  mx::export_function(stem + ".mlxfn", fun, inputs);
  std::vector<mx::array> outputs = fun(inputs);
  mx::eval(outputs);
  std::unordered_map<std::string, mx::array> io;
  for (size_t i = 0; i < inputs.size(); ++i) io.insert_or_assign("input_" + std::to_string(i), inputs[i]);
  for (size_t i = 0; i < outputs.size(); ++i) io.insert_or_assign("output_" + std::to_string(i), outputs[i]);
  const std::vector<mx::array>* weights[] = {&w4, &w8, &w3, &w6, &w2, &w5};
  for (size_t i = 0; i < std::size(weights); ++i) {
    const std::string key = "weights_" + std::to_string(i) + ".";
    io.insert_or_assign(key + "w", (*weights[i])[0]);
    io.insert_or_assign(key + "scales", (*weights[i])[1]);
    io.insert_or_assign(key + "biases", (*weights[i])[2]);
  }
  fx::Save(stem + ".io.safetensors", io);
}

int main(int argc, char** argv) {
  const std::string path = fx::OutputFile(argc, argv, "mlx_oracle_quantized_matmul_fixtures");
  const std::string suffix = ".safetensors";
  if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    std::cerr << "mlx_oracle_quantized_matmul_fixtures: the file must end in .safetensors\n";
    return 2;
  }
  mx::random::seed(18);
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group_size : {32, 64, 128}) {
      std::string name = "bfloat16_b" + std::to_string(bits) + "_g" + std::to_string(group_size);
      add_case(name, mx::bfloat16, {1, 128}, {20, 128}, true, group_size, bits);
    }
  }
  add_case("float16_b4_g64", mx::float16, {1, 256}, {20, 256}, true, 64, 4);
  add_case("float16_b8_g32", mx::float16, {1, 256}, {20, 256}, true, 32, 8);
  add_case("float32_b4_g64", mx::float32, {1, 256}, {20, 256}, true, 64, 4);
  add_case("float32_b8_g128", mx::float32, {1, 256}, {20, 256}, true, 128, 8);
  add_case("bfloat16_rows5_b4_g64", mx::bfloat16, {5, 256}, {20, 256}, true, 64, 4);
  add_case("bfloat16_batched_b8_g64", mx::bfloat16, {2, 3, 256}, {20, 256}, true, 64, 8);
  add_case("bfloat16_plain_b4_g64", mx::bfloat16, {3, 40}, {40, 128}, false, 64, 4);
  add_case("bfloat16_plain_b8_g32", mx::bfloat16, {3, 40}, {40, 128}, false, 32, 8);
  add_case("bfloat16_plain_b3_g128", mx::bfloat16, {3, 40}, {40, 128}, false, 128, 3);
  add_case("float16_plain_b4_g32", mx::float16, {2, 40}, {40, 64}, false, 32, 4);
  add_case("float32_plain_b6_g64", mx::float32, {2, 40}, {40, 64}, false, 64, 6);
  for (auto& [key, a] : out) {
    mx::eval(a);
  }
  fx::Save(path, out);
  export_graph(path.substr(0, path.size() - suffix.size()));
  return 0;
}
