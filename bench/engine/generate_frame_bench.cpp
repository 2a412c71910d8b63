// generate_frame on the test snapshot: the whole call, the model call alone,
// and the engine's own work per frame (condition tokens, inputs, state swap,
// audio copy), measured with a model that does nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <unordered_map>

#include "engine/mlx_engine_impl.h"
#include "tests/support/scoped_temp_dir.h"
#include "tools/snapshot/generation_model.h"
#include "tools/snapshot/snapshot_writer.h"

namespace mx = mlx::core;
using ilvarort::core::MLXEngine;

namespace {

// Builds the test snapshot and an idle model beside it once, in one temporary directory, so every
// benchmark in this file loads the same files.
struct Fixture {
  corvane::testing::ScopedTempDir dir;
  std::string model;
  // Members initialise in declaration order, so dir already exists when this calls dir.file.
  // Moving this field above dir would use a directory that is not yet built.
  std::string idle_model = dir.file("idle.mlxfn");

  Fixture() {
    std::string error;
    // The benchmarks are meaningless without the snapshot, so a failed write stops the process
    // here instead of running them.
    if (!corvane::snapshot::WriteSnapshot(dir.path(), &error)) {
      std::cerr << error << std::endl;
      std::abort();
    }
    // model must be set before WriteIdleModel, because that method reads the state file stored
    // beside this model.
    model = corvane::snapshot::SnapshotLayoutUnder(dir.path()).small_model;
    WriteIdleModel();
  }

  // Same state as the snapshot's model; returns a constant frame and the state.
  void WriteIdleModel() {
    const auto loaded = mx::load_safetensors(ilvarort::core::detail::StatePathForModel(model)).first;
    std::vector<mx::array> arrays;
    std::unordered_map<std::string, mx::array> state;
    // Gathers state_0, state_1 and so on until the first missing index. A gap ends the loop, so
    // any entries after it are left out of both the ordered list and the name map.
    for (int i = 0; loaded.count("state_" + std::to_string(i)); ++i) {
      arrays.push_back(loaded.at("state_" + std::to_string(i)));
      state.emplace("state_" + std::to_string(i), arrays.back());
    }
    // These example inputs fix the exported function's argument list; the engine later calls the
    // idle model with arguments of the same shapes.
    const std::vector<mx::array> inputs = corvane::snapshot::ModelCallInputs(0, arrays);
    const mx::array frame = mx::zeros({2, 1920}, mx::float32);
    // Outputs a constant 2 x 1920 zero frame, then every argument from index 9 onward unchanged,
    // so almost all of a frame's cost stays in the engine.
    std::function<std::vector<mx::array>(const mx::Args&)> idle = [frame](const mx::Args& in) {
      std::vector<mx::array> out{frame};
      out.insert(out.end(), in.begin() + 9, in.end());
      return out;
    };
    // The last argument false exports with fixed shapes, taken from `inputs`.
    mx::export_function(idle_model, idle, inputs, false);
    // Writes the state at the path the engine derives from the model path, so loading idle_model
    // finds the same state as the snapshot model.
    mx::save_safetensors(ilvarort::core::detail::StatePathForModel(idle_model), state, {});
  }
};

// A function-local static, so the costly snapshot write happens on first use and is shared by all
// three benchmarks.
Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

// Holds notes 60 and 64, so each timed frame runs with active notes.
void Load(MLXEngine::Impl& impl, const std::string& path, benchmark::State& state) {
  if (!impl.load_model(path)) state.SkipWithError("load_model failed");
  impl.note_tracker->noteOn(60);
  impl.note_tracker->noteOn(64);
}

void BM_GenerateFrame(benchmark::State& state) {
  MLXEngine::Impl impl;
  Load(impl, SharedFixture().model, state);
  std::vector<float> left(1920), right(1920);
  for (auto _ : state) {
    if (!impl.generate_frame(left.data(), right.data(), nullptr)) state.SkipWithError("frame failed");
  }
}

// One untimed generate_frame runs first, so persistent_args have been set up by a real call. The
// loop then times only the compiled model on those same arguments, and mx::eval forces MLX's lazy
// computation to finish inside the iteration.
void BM_ModelCall(benchmark::State& state) {
  MLXEngine::Impl impl;
  Load(impl, SharedFixture().model, state);
  std::vector<float> left(1920), right(1920);
  impl.generate_frame(left.data(), right.data(), nullptr);
  for (auto _ : state) {
    auto outputs = impl.compiled_model(impl.persistent_args);
    mx::eval(outputs);
    benchmark::DoNotOptimize(outputs);
  }
}

// Same loop as BM_GenerateFrame but on the idle model. What remains is the engine's own per-frame
// work.
void BM_EngineOverhead(benchmark::State& state) {
  MLXEngine::Impl impl;
  Load(impl, SharedFixture().idle_model, state);
  std::vector<float> left(1920), right(1920);
  for (auto _ : state) {
    if (!impl.generate_frame(left.data(), right.data(), nullptr)) state.SkipWithError("frame failed");
  }
}

BENCHMARK(BM_GenerateFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
