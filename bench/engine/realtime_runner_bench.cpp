// The runner's real-time costs: read_audio_stereo per callback with every
// output stage on, and the inference loop's own time per frame beyond
// generate_frame, on a model that does almost nothing.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/mlx_engine_impl.h"
#include "engine/realtime_runner.h"
#include "tests/support/scoped_temp_dir.h"
#include "tools/snapshot/model_call_inputs.h"

namespace mx = mlx::core;
using ilvarort::core::RealtimeRunner;

namespace {

constexpr std::uint64_t kFrame = 1920;

// A model that answers with a constant frame and hands its state back.
struct IdleModel {
  corvane::testing::ScopedTempDir dir;
  std::string path = dir.file("idle.mlxfn");

  IdleModel() {
    const std::vector<mx::array> state = {mx::zeros({1, 1, 1, 12}, mx::int32)};
    const mx::array frame = mx::full({2, 1920}, 0.25f);
    std::function<std::vector<mx::array>(const mx::Args&)> idle = [frame](const mx::Args& in) {
      std::vector<mx::array> out{frame};
      out.insert(out.end(), in.begin() + 9, in.end());
      return out;
    };
    mx::export_function(path, idle, corvane::snapshot::ModelCallInputs(0, state), false);
    mx::save_safetensors(ilvarort::core::detail::StatePathForModel(path), {{"state_0", state[0]}}, {});
  }
};

const IdleModel& Model() {
  static const IdleModel model;
  return model;
}

void FillRings(RealtimeRunner& runner, std::uint64_t count) {
  static const std::vector<float> samples(8192, 0.5f);
  while (runner.ring_left.available() < count) {
    runner.ring_left.write(samples.data(), count);
    runner.ring_right.write(samples.data(), count);
  }
}

// Gate open on a held note, volume below 0 dB, recording on; with `fading`
// every callback starts a new fade, so each sample takes the store path.
void ReadAudioStereo(benchmark::State& state, bool fading) {
  const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
  auto runner = std::make_unique<RealtimeRunner>();
  runner->ring_left.set_capacity(8192);
  runner->ring_right.set_capacity(8192);
  runner->midi_gate_enabled.store(true);
  runner->set_note_on(60);
  runner->volume_db.store(-6.0f);
  runner->start_recording();
  std::vector<float> left(count), right(count);
  for (auto _ : state) {
    if (runner->ring_left.available() < count ||
        runner->recording_position.load() + count > RealtimeRunner::kRecordingCapacity) {
      state.PauseTiming();
      FillRings(*runner, count);
      if (runner->recording_position.load() + count > RealtimeRunner::kRecordingCapacity) {
        runner->clear_recording();
      }
      state.ResumeTiming();
    }
    if (fading) runner->fade_gain.store(0.0f);
    benchmark::DoNotOptimize(runner->read_audio_stereo(left.data(), right.data(), count, false));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  // Inverted rate: seconds per frame, so the count is given in billions.
  state.counters["ns_per_stereo_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadAudioStereoSettled(benchmark::State& state) { ReadAudioStereo(state, false); }
void BM_ReadAudioStereoFading(benchmark::State& state) { ReadAudioStereo(state, true); }
BENCHMARK(BM_ReadAudioStereoSettled)->Arg(128)->Arg(512)->Arg(8192);
BENCHMARK(BM_ReadAudioStereoFading)->Arg(128)->Arg(512)->Arg(8192);

double ThreadCpuMicros(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// CPU time of the inference thread per frame, drained as fast as it fills,
// against generate_frame alone on the same engine: the difference is the
// loop's own work (pool, size request, command and blend checks, timing,
// ring writes). Thread CPU clocks keep a busy machine out of the figures.
void BM_InferenceLoopPerFrame(benchmark::State& state) {
  auto runner = std::make_unique<RealtimeRunner>();
  runner->requested_buffer_frames.store(8192);
  if (!runner->load_model(Model().path)) {
    state.SkipWithError("model did not load");
    return;
  }
  runner->stop();
  std::vector<float> left(kFrame), right(kFrame);
  constexpr int kCalls = 2000;
  const double generate_started = ThreadCpuMicros(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kCalls; ++i) runner->engine.generate_frame(left.data(), right.data());
  const double generate_us = (ThreadCpuMicros(CLOCK_THREAD_CPUTIME_ID) - generate_started) / kCalls;

  // The consumer only moves the read positions, so the producer sets the pace.
  runner->start();
  clockid_t inference_clock{};
  pthread_getcpuclockid(runner->inference_thread.native_handle(), &inference_clock);
  const double loop_started = ThreadCpuMicros(inference_clock);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    while (runner->ring_left.available() < kFrame || runner->ring_right.available() < kFrame) {
    }
    runner->ring_left.read_up_to(left.data(), kFrame, kFrame);
    runner->ring_right.read_up_to(right.data(), kFrame, kFrame);
    ++frames;
  }
  const double loop_us = (ThreadCpuMicros(inference_clock) - loop_started) / static_cast<double>(frames);
  runner->stop();
  state.counters["loop_cpu_us_per_frame"] = loop_us;
  state.counters["generate_frame_cpu_us"] = generate_us;
  state.counters["loop_overhead_us"] = loop_us - generate_us;
}
BENCHMARK(BM_InferenceLoopPerFrame)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
