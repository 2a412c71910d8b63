// Whole frames of a realistic generation model (small and base, in each
// weight format) through MLXEngine::generate_frame, the engine's own work
// included, set against this machine's read bandwidth measured in the same
// run. BM_FrameWithoutProducts runs the same frame with every linear layer
// replaced by a free reshaping: the time the frame spends outside them.
//
// The models are written with lib/mlx's export into the directory
// CORVANE_FRAME_BENCH_MODELS names (those already there are kept), else a
// private temporary one. A build against another MLX writes nothing: it
// times the files a lib/mlx build wrote there (scripts/bench-frame does
// this). CORVANE_FRAME_BENCH_ITERATIONS fixes the iterations per frame
// model, for a library that takes seconds a frame. In a lib/mlx build,
// CORVANE_MLX_VECTOR_LEVEL=avx2 or portable lowers the kernels' level.
// Threads: lib/mlx's pool takes the cores of the process's affinity, so
// `taskset -c 0,1` runs the frames on two cores.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/mlx/model_file_directory.h"
#include "bench/mlx/read_bandwidth.h"
#include "engine/mlx_engine_impl.h"
#include "tools/snapshot/frame_model.h"

#ifndef FRAME_BENCH_WRITES_MODELS
#define FRAME_BENCH_WRITES_MODELS 1
#endif
#if FRAME_BENCH_WRITES_MODELS
#include "bench/mlx/kernel_level.h"
#endif

namespace fs = std::filesystem;
using corvane::snapshot::FrameModelConfig;
using ilvarort::core::MLXEngine;

namespace {

constexpr double kFrameMs = 40.0;

const char* const kSizes[] = {"small", "base"};
const char* const kFormats[] = {"float32", "bfloat16", "q8", "q4"};

FrameModelConfig Config(const std::string& size, const std::string& format, bool products) {
  FrameModelConfig config = size == "base" ? corvane::snapshot::BaseFrameModel() : corvane::snapshot::SmallFrameModel();
  corvane::snapshot::SetFrameModelFormat(format, &config);
  config.weight_products = products;
  return config;
}

// Where the frame models live: CORVANE_FRAME_BENCH_MODELS, kept; else a
// private temporary directory, removed at exit.
const mlx_bench::ModelFileDirectory& Models() {
  static const mlx_bench::ModelFileDirectory dir("CORVANE_FRAME_BENCH_MODELS", FRAME_BENCH_WRITES_MODELS);
  return dir;
}

std::string ModelFile(const std::string& size, const std::string& format, bool products) {
  return Models().path() + "/frame-" + size + "-" + format + (products ? "" : "-no-products") + ".mlxfn";
}

// One engine at a time, so only one model's weights are in memory.
struct LoadedFrame {
  std::string path;
  std::unique_ptr<MLXEngine::Impl> engine;
};

bool Load(const std::string& size, const std::string& format, bool products, LoadedFrame* frame, std::string* error) {
  const std::string path = ModelFile(size, format, products);
  if (frame->path == path) return true;
  *frame = LoadedFrame{};
  if (Models().path().empty()) {
    *error = "no frame models: set CORVANE_FRAME_BENCH_MODELS to the directory a lib/mlx build of this bench wrote";
    return false;
  }
  if (!fs::exists(path)) {
    if (!FRAME_BENCH_WRITES_MODELS) {
      *error = "missing " + path + ": run a lib/mlx build of this bench with the same CORVANE_FRAME_BENCH_MODELS first";
      return false;
    }
    if (!corvane::snapshot::WriteFrameModel(path, Config(size, format, products), error)) return false;
  }
  frame->engine = std::make_unique<MLXEngine::Impl>();
  if (!frame->engine->load_model(path)) {
    *error = "the engine did not load " + path;
    return false;
  }
  frame->engine->note_tracker->noteOn(60);
  frame->engine->note_tracker->noteOn(64);
  std::vector<float> left(ilvarort::core::kFrameSamples), right(ilvarort::core::kFrameSamples);
  if (!frame->engine->generate_frame(left.data(), right.data(), nullptr)) {  // first call outside the timing
    *error = "the first frame of " + path + " failed";
    return false;
  }
  frame->path = path;
  return true;
}

void BM_Frame(benchmark::State& state, const std::string& size, const std::string& format, bool products) {
  static LoadedFrame frame;
  std::string error;
  if (!Load(size, format, products, &frame, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<float> left(ilvarort::core::kFrameSamples), right(ilvarort::core::kFrameSamples);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!frame.engine->generate_frame(left.data(), right.data(), nullptr)) {
      state.SkipWithError("generate_frame failed");
      return;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = elapsed.count() / static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(corvane::snapshot::FrameModelBytesRead(Config(size, format, true)));
  state.counters["MB_read"] = bytes / 1e6;
  state.counters["GB_per_s"] = bytes / seconds / 1e9;
  state.counters["bw_share"] = bytes / seconds / mlx_bench::PeakReadBandwidth();
  state.counters["peak_GB_per_s"] = mlx_bench::PeakReadBandwidth() / 1e9;
  state.counters["realtime"] = kFrameMs / (seconds * 1e3);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(frame.path)) / 1e6;
  state.counters["cores"] = mlx_bench::Cores();
}

int FixedIterations() {
  const char* text = std::getenv("CORVANE_FRAME_BENCH_ITERATIONS");
  return text != nullptr ? std::atoi(text) : 0;
}

void RegisterFrames() {
  const int iterations = FixedIterations();
  for (const char* size : kSizes) {
    for (const char* format : kFormats) {
      for (bool products : {true, false}) {
        const std::string name = std::string(products ? "BM_Frame/" : "BM_FrameWithoutProducts/") + size + "/" + format;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Frame, size, format, products)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
        if (iterations > 0) b->Iterations(iterations);
      }
    }
  }
}

// The kernels' instruction set, lowered when CORVANE_MLX_VECTOR_LEVEL asks
// (bench/mlx/kernel_level.h).
std::string KernelLevel() {
#if FRAME_BENCH_WRITES_MODELS
  return corvane::bench::KernelLevelName();
#else
  return "the library's own";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterFrames();
  benchmark::AddCustomContext("frame_models", Models().path().empty() ? "(none)" : Models().path());
  benchmark::AddCustomContext("kernel_level", KernelLevel());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
