// The matrix products of a model step, one to a few rows against weights
// in each format, as GB/s of weights read. Each case turns over enough
// weight matrices (about 128 MiB) that they come from memory, not cache;
// BM_ReadBandwidth is the machine's own read speed on all cores, the
// figure the products are measured against (read_bandwidth.cpp). Only MLX's public API is
// used, so the same file builds against the real MLX for comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <mlx/mlx.h>

namespace mx = mlx::core;

namespace {

constexpr size_t kTurnoverBytes = size_t{128} << 20;
constexpr int kDepth = 1024, kOutputs = 4096;

uint32_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(state >> 32);
}

// Values in [-1, 1) of the given type, made without the library's random ops.
mx::array random_values(const mx::Shape& shape, mx::Dtype t, uint64_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(next_random(seed)) / 2147483648.0f - 1.0f;
  return mx::astype(mx::array(v.begin(), shape, mx::float32), t);
}

mx::array random_words(const mx::Shape& shape, uint64_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<uint32_t> v(n);
  for (auto& x : v) x = next_random(seed);
  return mx::array(v.begin(), shape, mx::uint32);
}

size_t turnover_count(size_t bytes_per_matrix) { return std::max<size_t>(2, kTurnoverBytes / bytes_per_matrix); }

void report(benchmark::State& state, size_t bytes_per_call) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_call));
}

const char* type_name(mx::Dtype t) {
  if (t == mx::bfloat16) return "bfloat16";
  return t == mx::float16 ? "float16" : "float32";
}

// x [rows, k] @ w.T with w [n, k] (transposed) or x @ w with w [k, n];
// biased, plus a bias row through addmm, as a layer with a bias calls it.
void BM_DenseProduct(benchmark::State& state, mx::Dtype t, bool transposed, bool biased = false) {
  int rows = static_cast<int>(state.range(0));
  size_t bytes = size_t{kDepth} * kOutputs * mx::size_of(t);
  std::vector<mx::array> weights;
  for (size_t i = 0; i < turnover_count(bytes); ++i) {
    weights.push_back(random_values(transposed ? mx::Shape{kOutputs, kDepth} : mx::Shape{kDepth, kOutputs}, t, i + 1));
  }
  mx::eval(weights);
  mx::array x = random_values({rows, kDepth}, t, 99), bias = random_values({kOutputs}, t, 98);
  mx::eval({x, bias});
  size_t next = 0;
  for (auto _ : state) {
    const mx::array& w = weights[next++ % weights.size()];
    const mx::array w_as_taken = transposed ? mx::transpose(w) : w;
    mx::array y = biased ? mx::addmm(bias, x, w_as_taken) : mx::matmul(x, w_as_taken);
    mx::eval(y);
  }
  report(state, bytes);
  state.SetLabel(std::string(type_name(t)) + (biased ? " bias + " : " ") + (transposed ? "x@w.T" : "x@w"));
}

void BM_QuantizedProduct(benchmark::State& state, mx::Dtype t, int bits, int group_size, bool transposed) {
  int rows = static_cast<int>(state.range(0));
  int packed_rows = transposed ? kOutputs : kDepth, values = transposed ? kDepth : kOutputs;
  size_t bytes =
      size_t{kDepth} * kOutputs * bits / 8 + size_t{2} * packed_rows * (values / group_size) * mx::size_of(t);
  struct Quantized {
    mx::array w, scales, biases;
  };
  std::vector<Quantized> weights;
  for (size_t i = 0; i < turnover_count(bytes); ++i) {
    Quantized q{random_words({packed_rows, values * bits / 32}, 3 * i + 1),
                mx::multiply(random_values({packed_rows, values / group_size}, t, 3 * i + 2), mx::array(0.01f, t)),
                random_values({packed_rows, values / group_size}, t, 3 * i + 3)};
    mx::eval({q.w, q.scales, q.biases});
    weights.push_back(q);
  }
  mx::array x = random_values({rows, kDepth}, t, 99);
  mx::eval(x);
  size_t next = 0;
  for (auto _ : state) {
    const Quantized& q = weights[next++ % weights.size()];
    mx::array y = mx::quantized_matmul(x, q.w, q.scales, q.biases, transposed, group_size, bits);
    mx::eval(y);
  }
  report(state, bytes);
  state.SetLabel(std::string(type_name(t)) + " " + std::to_string(bits) + "-bit g" + std::to_string(group_size) +
                 (transposed ? "" : " untransposed"));
}

// Attention's two products over a cache, as a frame's decoders run them:
// 4 rows of guidance, range(0) key heads of range(1) queries each, over
// range(2) cached steps of 64, in bfloat16; the cache's keys taken
// transposed and both broadcast over each head's queries.
void BM_AttentionProduct(benchmark::State& state, bool scores) {
  const int heads = static_cast<int>(state.range(0)), groups = static_cast<int>(state.range(1));
  const int length = static_cast<int>(state.range(2)), dim = 64;
  mx::array cache = random_values({4, heads, length, dim}, mx::bfloat16, 1);
  mx::array x = random_values({4, heads, groups, 1, scores ? dim : length}, mx::bfloat16, 2);
  mx::eval({cache, x});
  const mx::array per_head = mx::expand_dims(cache, 2);
  const mx::array right = scores ? mx::swapaxes(per_head, -1, -2) : per_head;
  for (auto _ : state) {
    mx::array y = mx::matmul(x, right);
    mx::eval(y);
  }
  state.SetLabel(scores ? "scores q@k.T" : "values p@v");
}

}  // namespace

BENCHMARK_CAPTURE(BM_DenseProduct, float32_transposed, mx::float32, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, float32, mx::float32, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, bfloat16_transposed, mx::bfloat16, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, bfloat16, mx::bfloat16, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, float16_transposed, mx::float16, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, float16, mx::float16, false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenseProduct, bfloat16_transposed_biased, mx::bfloat16, true, true)->Arg(1)->UseRealTime();

BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_4bit_g32, mx::bfloat16, 4, 32, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_4bit_g64, mx::bfloat16, 4, 64, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_4bit_g128, mx::bfloat16, 4, 128, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_8bit_g32, mx::bfloat16, 8, 32, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_8bit_g64, mx::bfloat16, 8, 64, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_8bit_g128, mx::bfloat16, 8, 128, true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, float16_4bit_g64, mx::float16, 4, 64, true)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, float32_4bit_g64, mx::float32, 4, 64, true)->Arg(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuantizedProduct, bfloat16_4bit_g64_untransposed, mx::bfloat16, 4, 64, false)
    ->Arg(1)
    ->UseRealTime();

// The temporal decoder's heads over its full cache (base and small
// sizes); the depth decoder's over its first and last steps.
void attention_shapes(benchmark::internal::Benchmark* b) {
  b->Args({8, 3, 250})->Args({4, 4, 250})->Args({12, 1, 1})->Args({12, 1, 12})->UseRealTime();
}
BENCHMARK_CAPTURE(BM_AttentionProduct, scores, true)->Apply(attention_shapes);
BENCHMARK_CAPTURE(BM_AttentionProduct, values, false)->Apply(attention_shapes);

BENCHMARK_MAIN();
