// Matmul and AddMM of the real MLX on small operands of each floating
// type, weights stored [n, k] (used as x @ w.T) and [k, n], with rows x
// "<type>.m1.x" and "<type>.m5.x"; no depth or width is a multiple of a
// vector. Keys: "<type>.<case>.<role>".
//   mlx_oracle_matmul_fixtures <file.safetensors>

#include <cmath>
#include <string>
#include <unordered_map>

#include "tools/mlx_oracle_fixtures/fixture_file.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

struct Sizes {
  int depth, width;
};

mx::array normal(const mx::Shape& shape, mx::Dtype t) { return mx::astype(mx::random::normal(shape), t); }

}  // namespace

int main(int argc, char** argv) {
  const std::string path = fx::OutputFile(argc, argv, "mlx_oracle_matmul_fixtures");
  std::unordered_map<std::string, mx::array> out;
  auto put = [&](const std::string& key, const mx::array& a) { out.insert_or_assign(key, a); };
  mx::random::seed(18);
  const struct {
    const char* name;
    mx::Dtype t;
    Sizes sizes;
  } types[] = {
      {"bfloat16", mx::bfloat16, {515, 13}}, {"float16", mx::float16, {515, 13}}, {"float32", mx::float32, {131, 37}}};
  for (const auto& [name, t, sizes] : types) {
    const int kDepth = sizes.depth, kWidth = sizes.width;
    std::string p = std::string(name) + ".";
    mx::array w_nk = normal({kWidth, kDepth}, t), w_kn = normal({kDepth, kWidth}, t);
    put(p + "nk.w", w_nk);
    put(p + "kn.w", w_kn);
    for (const auto& [rows, m] : {std::pair<int, std::string>{1, "m1"}, {5, "m5"}}) {
      mx::array x = normal({rows, kDepth}, t);
      put(p + m + ".x", x);
      put(p + "nk_" + m + ".out", mx::matmul(x, mx::transpose(w_nk)));
      put(p + "kn_" + m + ".out", mx::matmul(x, w_kn));
    }
    mx::array x = normal({3, kDepth}, t), c = normal({3, kWidth}, t);
    put(p + "addmm.x", x);
    put(p + "addmm.c", c);
    put(p + "addmm.out", mx::addmm(c, x, mx::transpose(w_nk), 0.75f, 1.25f));
  }
  // Shapes of a model step in bfloat16: many rows, a wide [k, n] weight,
  // attention's batched product against a transposed cache, and an addend
  // that beta 0 must leave unread.
  const mx::Dtype bf = mx::bfloat16;
  mx::array x = normal({40, 72}, bf), w = normal({20, 72}, bf);
  put("bfloat16.many_rows.x", x);
  put("bfloat16.many_rows.w", w);
  put("bfloat16.many_rows.out", mx::matmul(x, mx::transpose(w)));
  x = normal({2, 24}, bf);
  w = normal({24, 300}, bf);
  put("bfloat16.wide.x", x);
  put("bfloat16.wide.w", w);
  put("bfloat16.wide.out", mx::matmul(x, w));
  mx::array q = normal({2, 3, 40}, bf), k = normal({2, 24, 40}, bf);
  put("bfloat16.batched.x", q);
  put("bfloat16.batched.w", k);
  put("bfloat16.batched.out", mx::matmul(q, mx::swapaxes(k, -1, -2)));
  x = normal({2, 131}, bf);
  mx::array c = mx::astype(mx::array({NAN, INFINITY, 1.0f, 2.0f}, {2, 2}), bf);
  w = normal({2, 131}, bf);
  put("bfloat16.addmm_beta0.x", x);
  put("bfloat16.addmm_beta0.w", w);
  put("bfloat16.addmm_beta0.c", c);
  put("bfloat16.addmm_beta0.out", mx::addmm(c, x, mx::transpose(w), 2.0f, 0.0f));
  for (auto& [key, a] : out) {
    mx::eval(a);
  }
  fx::Save(path, out);
  return 0;
}
