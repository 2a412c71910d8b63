// Cost of evaluating imported graphs: the overhead per node on a graph of
// many tiny nodes, and one decoding step of a realistic transformer in each
// weight format, set against this machine's memory read bandwidth measured
// in the same run.
//
// The step files are written with lib/mlx's export. A build against another
// MLX writes nothing: it times the files a lib/mlx build wrote into the
// directory CORVANE_MLX_BENCH_STEPS names, so both libraries run the same
// files (scripts/bench-mlx does this).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mlx/mlx.h"
#include "model_file_directory.h"
#include "read_bandwidth.h"
#include "tests/support/mlx_transformer_step.h"
#include "tests/support/scoped_temp_dir.h"

#ifndef MLX_BENCH_WRITES_STEPS
#define MLX_BENCH_WRITES_STEPS 1
#endif
#if MLX_BENCH_WRITES_STEPS
#include "lib/mlx/src/core/primitives.h"
#endif

namespace mx = mlx::core;
namespace fs = std::filesystem;
using corvane::testing::TransformerStepConfig;

namespace {

// ---- many small nodes ----

constexpr int kChainLength = 2000;

std::vector<mx::array> chain(const mx::Args& a) {
  mx::array x = a[0];
  for (int i = 0; i < kChainLength / 2; ++i) {
    x = mx::multiply(mx::add(x, a[1]), a[1]);
  }
  return {x};
}

// The chain exported and imported again; the file goes at once.
mx::ImportedFunction ImportedChain(const mx::array& x, const mx::array& y) {
  const corvane::testing::ScopedTempDir dir;
  const std::string path = dir.file("chain.mlxfn");
  mx::export_function(path, chain, {x, y});
  return mx::import_function(path);
}

void BM_PerNodeOverhead(benchmark::State& state) {
  mx::array x = mx::ones({4}), y = mx::full({4}, 0.5f);
  mx::ImportedFunction f = ImportedChain(x, y);
  for (auto _ : state) {
    auto out = f({x, y});
    mx::eval(out);
    benchmark::DoNotOptimize(out[0].data<float>());
  }
  state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChainLength,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PerNodeOverhead)->Unit(benchmark::kMicrosecond);

// ---- a transformer decoding step ----

struct StepFormat {
  const char* name;
  mx::Dtype dtype;
  int bits;
};

// Quantised snapshots keep their activations, scales and biases in bfloat16.
const StepFormat kFormats[] = {{"float32", mx::float32, 0},
                               {"bfloat16", mx::bfloat16, 0},
                               {"float16", mx::float16, 0},
                               {"q4", mx::bfloat16, 4},
                               {"q8", mx::bfloat16, 8}};

// Width 1024, 8 layers, 16 query and 4 key-value heads of 64, MLP 2816,
// vocabulary 4096, cache 256: about 94 million parameters.
TransformerStepConfig StepConfig(const StepFormat& format, bool products) {
  TransformerStepConfig c;
  c.dtype = format.dtype;
  c.bits = format.bits;
  c.group_size = 64;
  c.position = 200;
  c.weight_products = products;
  return c;
}

// Where the step files live: CORVANE_MLX_BENCH_STEPS, kept; else a private
// temporary directory, removed at exit.
const mlx_bench::ModelFileDirectory& Steps() {
  static const mlx_bench::ModelFileDirectory dir("CORVANE_MLX_BENCH_STEPS", MLX_BENCH_WRITES_STEPS);
  return dir;
}

std::string StepFile(const StepFormat& format, bool products) {
  return Steps().path() + "/step-" + format.name + (products ? "" : "-no-products") + ".mlxfn";
}

// One imported step at a time, so only one format's weights are in memory.
struct LoadedStep {
  std::string path;
  std::optional<mx::ImportedFunction> function;
  mx::Args inputs;
};

bool LoadStep(const StepFormat& format, bool products, LoadedStep* step, std::string* error) {
  const std::string path = StepFile(format, products);
  if (step->path == path) return true;
  *step = LoadedStep{};
  const TransformerStepConfig config = StepConfig(format, products);
  if (Steps().path().empty()) {
    *error = "no step files: set CORVANE_MLX_BENCH_STEPS to the directory a lib/mlx build of this bench wrote";
    return false;
  }
  if (MLX_BENCH_WRITES_STEPS) {
    if (!corvane::testing::WriteTransformerStep(path, config, error)) return false;
  } else if (!fs::exists(path)) {
    *error = "missing " + path + ": run a lib/mlx build of this bench with the same CORVANE_MLX_BENCH_STEPS first";
    return false;
  }
  try {
    step->function = mx::import_function(path);
    step->inputs = corvane::testing::TransformerStepInputs(config);
    mx::eval(step->inputs);
    mx::eval((*step->function)(step->inputs));  // first call outside the timing
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  step->path = path;
  return true;
}

void BM_TransformerStep(benchmark::State& state, const StepFormat& format, bool products) {
  static LoadedStep step;
  std::string error;
  if (!LoadStep(format, products, &step, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<mx::array> out = (*step.function)(step.inputs);
    mx::eval(out);
    benchmark::DoNotOptimize(out[0].data<char>());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double bytes = static_cast<double>(corvane::testing::TransformerStepBytesRead(StepConfig(format, products)));
  const double per_second = bytes * static_cast<double>(state.iterations()) / elapsed.count();
  state.counters["MB_read"] = bytes / 1e6;
  state.counters["GB_per_s"] = per_second / 1e9;
  state.counters["bw_share"] = per_second / mlx_bench::PeakReadBandwidth();
  state.counters["file_MB"] = static_cast<double>(fs::file_size(step.path)) / 1e6;
  state.counters["cores"] = mlx_bench::Cores();
}

// One layer's attention on the step's shapes (16 query and 4 key-value
// heads of 64 against a cache of 256, a mask of the positions written):
// its two small products, the mask and the softmax, which a step runs once
// per layer outside its weight products. With `node`, the attention is one
// node, as files exported on a GPU machine hold it (a lib/mlx build only:
// MLX's CPU backend cannot evaluate such nodes).
void BM_StepAttention(benchmark::State& state, mx::Dtype dtype, [[maybe_unused]] bool node) {
  const TransformerStepConfig c = StepConfig(kFormats[0], false);
  auto values = [&](mx::Shape shape) { return mx::astype(mx::random::normal(shape), dtype); };
  const mx::array q = values({1, c.query_heads, 1, c.head_dim});
  const mx::array k = values({1, c.kv_heads, c.cache_length, c.head_dim});
  const mx::array v = values({1, c.kv_heads, c.cache_length, c.head_dim});
  const mx::array visible =
      mx::reshape(mx::less_equal(mx::arange(c.cache_length), mx::array(c.position)), {1, 1, 1, c.cache_length});
  const mx::array visible_per_head = mx::broadcast_to(visible, {1, c.query_heads, 1, c.cache_length});
  mx::eval({q, k, v, visible, visible_per_head});
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  for (auto _ : state) {
    std::optional<mx::array> out;
#if MLX_BENCH_WRITES_STEPS
    if (node) {
      out = mx::array(q.shape(), dtype, std::make_shared<mx::ScaledDotProductAttention>(scale, false, false, false),
                      {q, k, v, visible_per_head});
    }
#endif
    if (!out) out = mx::fast::scaled_dot_product_attention(q, k, v, scale, "", visible);
    mx::eval(*out);
    benchmark::DoNotOptimize(out->data<char>());
  }
}

void RegisterSteps() {
  for (const StepFormat& format : kFormats) {
    for (bool node : {false, true}) {
      if (format.bits != 0 || (node && !MLX_BENCH_WRITES_STEPS)) continue;
      benchmark::RegisterBenchmark(
          (std::string(node ? "BM_StepAttentionNode/" : "BM_StepAttention/") + format.name).c_str(), BM_StepAttention,
          format.dtype, node)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  for (const StepFormat& format : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_TransformerStep/") + format.name).c_str(), BM_TransformerStep, format,
                                 true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The same steps with every weight product replaced by a free reshaping:
  // the time the step spends outside its products.
  for (const StepFormat& format : kFormats) {
    benchmark::RegisterBenchmark((std::string("BM_TransformerStepWithoutProducts/") + format.name).c_str(),
                                 BM_TransformerStep, format, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterSteps();
  benchmark::AddCustomContext("mlx_steps", Steps().path().empty() ? "(none)" : Steps().path());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
