// QuantizedMatmul (affine) of the real MLX for every bits and group size
// it accepts, in bfloat16, with float16 and float32 at the usual formats,
// more rows, batched rows, and weights used untransposed. Keys:
// "<case>.<role>", roles x, w, scales, biases, out.
//   mlx_oracle_quantized_matmul_fixtures <file.safetensors>

#include <iostream>
#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

namespace mx = mlx::core;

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

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mlx_oracle_quantized_matmul_fixtures <file.safetensors>\n";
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
  mx::save_safetensors(argv[1], out);
  return 0;
}
