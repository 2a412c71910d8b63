// Cost of evaluating imported graphs: the overhead per node on a graph of
// many tiny nodes, and a transformer decoding step against the same
// arithmetic written directly with OpenBLAS.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

std::string temp_file(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("mlx-bench-" + name)).string();
}

// ---- many small nodes ----

constexpr int kChainLength = 2000;

std::vector<mx::array> chain(const mx::Args& a) {
  mx::array x = a[0];
  for (int i = 0; i < kChainLength / 2; ++i) {
    x = mx::multiply(mx::add(x, a[1]), a[1]);
  }
  return {x};
}

void BM_PerNodeOverhead(benchmark::State& state) {
  std::string path = temp_file("chain.mlxfn");
  mx::array x = mx::ones({4}), y = mx::full({4}, 0.5f);
  mx::export_function(path, chain, {x, y});
  mx::ImportedFunction f = mx::import_function(path);
  std::filesystem::remove(path);
  for (auto _ : state) {
    auto out = f({x, y});
    mx::eval(out);
    benchmark::DoNotOptimize(out[0].data<float>());
  }
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kChainLength, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PerNodeOverhead)->Unit(benchmark::kMicrosecond);

// ---- a transformer decoding step ----

constexpr int kVocab = 8192, kWidth = 512, kHeads = 8, kHeadDim = kWidth / kHeads, kCache = 64, kHidden = 2048;

struct Weights {
  std::vector<float> embed, wq, wk, wv, wo, wg, wu, wd, g1, g2, g3;
};

std::vector<float> random_values(size_t n, float scale, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * scale;
  }
  return v;
}

const Weights& weights() {
  static const Weights w = [] {
    Weights w;
    float s = 1.0f / std::sqrt(static_cast<float>(kWidth));
    w.embed = random_values(size_t{kVocab} * kWidth, 1.0f, 1);
    w.wq = random_values(size_t{kWidth} * kWidth, s, 2);
    w.wk = random_values(size_t{kWidth} * kWidth, s, 3);
    w.wv = random_values(size_t{kWidth} * kWidth, s, 4);
    w.wo = random_values(size_t{kWidth} * kWidth, s, 5);
    w.wg = random_values(size_t{kWidth} * kHidden, s, 6);
    w.wu = random_values(size_t{kWidth} * kHidden, s, 7);
    w.wd = random_values(size_t{kHidden} * kWidth, s, 8);
    w.g1 = random_values(kWidth, 0.1f, 9);
    w.g2 = random_values(kWidth, 0.1f, 10);
    w.g3 = random_values(kWidth, 0.1f, 11);
    for (auto* g : {&w.g1, &w.g2, &w.g3}) {
      for (auto& v : *g) {
        v += 1.0f;
      }
    }
    return w;
  }();
  return w;
}

mx::array constant(const std::vector<float>& v, mx::Shape shape) {
  mx::array a(v.begin(), shape);
  mx::eval(a);
  return a;
}

// token (1) int32, pos () int32, k and v caches (1, H, C, D) -> logits, next token, caches.
std::vector<mx::array> transformer_step(const mx::Args& a) {
  const Weights& w = weights();
  static const mx::array embed = constant(w.embed, {kVocab, kWidth});
  static const mx::array wq = constant(w.wq, {kWidth, kWidth}), wk = constant(w.wk, {kWidth, kWidth}),
                         wv = constant(w.wv, {kWidth, kWidth}), wo = constant(w.wo, {kWidth, kWidth});
  static const mx::array wg = constant(w.wg, {kWidth, kHidden}), wu = constant(w.wu, {kWidth, kHidden}),
                         wd = constant(w.wd, {kHidden, kWidth});
  static const mx::array g1 = constant(w.g1, {kWidth}), g2 = constant(w.g2, {kWidth}), g3 = constant(w.g3, {kWidth});
  const mx::array &token = a[0], &pos = a[1], &kc = a[2], &vc = a[3];
  auto heads = [](const mx::array& t) { return mx::transpose(mx::reshape(t, {1, 1, kHeads, kHeadDim}), {0, 2, 1, 3}); };
  mx::array x = mx::take(embed, token, 0);
  mx::array h = mx::fast::rms_norm(x, g1, 1e-5f);
  mx::array q = mx::fast::rope(heads(mx::matmul(h, wq)), kHeadDim, false, 10000.0f, 1.0f, pos);
  mx::array k = mx::fast::rope(heads(mx::matmul(h, wk)), kHeadDim, false, 10000.0f, 1.0f, pos);
  mx::array v = heads(mx::matmul(h, wv));
  mx::array k_cache = mx::slice_update(kc, k, mx::reshape(pos, {1}), {2});
  mx::array v_cache = mx::slice_update(vc, v, mx::reshape(pos, {1}), {2});
  mx::array mask = mx::reshape(mx::less_equal(mx::arange(kCache), pos), {1, 1, 1, kCache});
  mx::array attn = mx::fast::scaled_dot_product_attention(q, k_cache, v_cache, 1.0f / std::sqrt(float(kHeadDim)), "",
                                                          mask);
  attn = mx::reshape(mx::transpose(attn, {0, 2, 1, 3}), {1, kWidth});
  x = x + mx::matmul(attn, wo);
  mx::array h2 = mx::fast::rms_norm(x, g2, 1e-5f);
  mx::array gate = mx::matmul(h2, wg);
  mx::array mlp = mx::matmul(gate * mx::sigmoid(gate) * mx::matmul(h2, wu), wd);
  x = x + mlp;
  mx::array logits = mx::matmul(mx::fast::rms_norm(x, g3, 1e-5f), mx::transpose(embed));
  return {logits, mx::argmax(logits, -1), k_cache, v_cache, pos + 1};
}

mx::Args step_inputs() {
  return {mx::array({17}, mx::int32), mx::array(3, mx::int32), mx::zeros({1, kHeads, kCache, kHeadDim}),
          mx::zeros({1, kHeads, kCache, kHeadDim})};
}

void BM_TransformerStepImported(benchmark::State& state) {
  std::string path = temp_file("transformer.mlxfn");
  mx::Args inputs = step_inputs();
  mx::eval(inputs);
  mx::export_function(path, transformer_step, inputs);
  mx::ImportedFunction f = mx::import_function(path);
  std::filesystem::remove(path);
  for (auto _ : state) {
    auto out = f(inputs);
    mx::eval(out);
    benchmark::DoNotOptimize(out[0].data<float>());
  }
}
BENCHMARK(BM_TransformerStepImported)->Unit(benchmark::kMicrosecond);

void rms_norm(const float* x, const float* g, float* y) {
  float s = 0;
  for (int i = 0; i < kWidth; ++i) {
    s += x[i] * x[i];
  }
  float r = 1.0f / std::sqrt(s / kWidth + 1e-5f);
  for (int i = 0; i < kWidth; ++i) {
    y[i] = x[i] * r * g[i];
  }
}

void rope(float* t, int pos) {
  int half = kHeadDim / 2;
  for (int h = 0; h < kHeads; ++h) {
    float* r = t + h * kHeadDim;
    for (int i = 0; i < half; ++i) {
      float theta = pos * std::exp(-i * std::log(10000.0f) / half);
      float c = std::cos(theta), s = std::sin(theta);
      float a = r[i], b = r[i + half];
      r[i] = a * c - b * s;
      r[i + half] = a * s + b * c;
    }
  }
}

void matvec(const float* x, const std::vector<float>& w, int in, int out, float* y) {
  cblas_sgemv(CblasRowMajor, CblasTrans, in, out, 1.0f, w.data(), out, x, 1, 0.0f, y, 1);
}

void BM_TransformerStepDirect(benchmark::State& state) {
  const Weights& w = weights();
  std::vector<float> kc(size_t{kHeads} * kCache * kHeadDim, 0.0f), vc(kc.size(), 0.0f);
  std::vector<float> x(kWidth), h(kWidth), q(kWidth), k(kWidth), v(kWidth), attn(kWidth), o(kWidth);
  std::vector<float> gate(kHidden), up(kHidden), logits(kVocab), scores(kCache);
  const size_t token = 17;
  const int pos = 3;
  for (auto _ : state) {
    std::copy(w.embed.begin() + token * kWidth, w.embed.begin() + (token + 1) * kWidth, x.begin());
    rms_norm(x.data(), w.g1.data(), h.data());
    matvec(h.data(), w.wq, kWidth, kWidth, q.data());
    matvec(h.data(), w.wk, kWidth, kWidth, k.data());
    matvec(h.data(), w.wv, kWidth, kWidth, v.data());
    rope(q.data(), pos);
    rope(k.data(), pos);
    for (int hd = 0; hd < kHeads; ++hd) {
      std::copy(k.begin() + hd * kHeadDim, k.begin() + (hd + 1) * kHeadDim, kc.begin() + (hd * kCache + pos) * kHeadDim);
      std::copy(v.begin() + hd * kHeadDim, v.begin() + (hd + 1) * kHeadDim, vc.begin() + (hd * kCache + pos) * kHeadDim);
      float scale = 1.0f / std::sqrt(float(kHeadDim));
      cblas_sgemv(CblasRowMajor, CblasNoTrans, kCache, kHeadDim, scale, kc.data() + hd * kCache * kHeadDim, kHeadDim,
                  q.data() + hd * kHeadDim, 1, 0.0f, scores.data(), 1);
      float m = -INFINITY;
      for (int j = 0; j <= pos; ++j) {
        m = std::max(m, scores[j]);
      }
      float sum = 0;
      for (int j = 0; j < kCache; ++j) {
        scores[j] = j <= pos ? std::exp(scores[j] - m) : 0.0f;
        sum += scores[j];
      }
      for (int j = 0; j < kCache; ++j) {
        scores[j] /= sum;
      }
      cblas_sgemv(CblasRowMajor, CblasTrans, kCache, kHeadDim, 1.0f, vc.data() + hd * kCache * kHeadDim, kHeadDim,
                  scores.data(), 1, 0.0f, attn.data() + hd * kHeadDim, 1);
    }
    matvec(attn.data(), w.wo, kWidth, kWidth, o.data());
    for (int i = 0; i < kWidth; ++i) {
      x[i] += o[i];
    }
    rms_norm(x.data(), w.g2.data(), h.data());
    matvec(h.data(), w.wg, kWidth, kHidden, gate.data());
    matvec(h.data(), w.wu, kWidth, kHidden, up.data());
    for (int i = 0; i < kHidden; ++i) {
      gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
    }
    matvec(gate.data(), w.wd, kHidden, kWidth, o.data());
    for (int i = 0; i < kWidth; ++i) {
      x[i] += o[i];
    }
    rms_norm(x.data(), w.g3.data(), h.data());
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kVocab, kWidth, 1.0f, w.embed.data(), kWidth, h.data(), 1, 0.0f,
                logits.data(), 1);
    benchmark::DoNotOptimize(std::max_element(logits.begin(), logits.end()));
  }
}
BENCHMARK(BM_TransformerStepDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
