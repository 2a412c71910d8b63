// The runner with its inference thread on a model that counts its calls:
// every frame's samples equal the number of frames generated since the
// checkpoint, so the queued audio shows whether a restart kept the state.
#include "engine/realtime_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/engine/failing_writer.h"
#include "tests/engine/runner_test_models.h"
#include "tests/engine/test_models.h"
#include "tests/engine/test_snapshot.h"

namespace {

using ilvarort::core::RealtimeRunner;
using ilvarort::core::testing::ScopedTempDir;

constexpr std::uint64_t kFrame = 1920;
constexpr float kFadeRate = 0.0023956298828125f;

// Polls until the condition holds; the bound only keeps a broken run finite.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class RunnerThread : public testing::Test {
 protected:
  RunnerThread() : runner(std::make_unique<RealtimeRunner>()) {
    ilvarort::core::testing::WriteCountingModel(model_path);
  }

  ~RunnerThread() override { runner->stop(); }

  bool Load(std::uint64_t buffer_frames, bool paused = false) {
    runner->requested_buffer_frames.store(buffer_frames);
    runner->paused.store(paused);
    return runner->load_model(model_path);
  }

  // The sample at `offset` past the read position; only what the producer
  // has published is looked at.
  float Queued(std::uint64_t offset) const {
    const auto& ring = runner->ring_left;
    EXPECT_GT(ring.available(), offset);
    return ring.storage[(ring.read_pos.load() + offset) % ilvarort::core::SampleRingBuffer::kStorageSamples];
  }

  // The count of the first frame queued once priming is done.
  float FirstQueuedFrame() {
    EXPECT_TRUE(WaitFor([&] { return runner->ring_left.available() >= kFrame; }));
    return Queued(0);
  }

  // Polls while playing, so the thread always finds room for its next frame.
  bool WaitWhilePlaying(const std::function<bool()>& condition) {
    std::vector<float> left(256), right(256);
    return WaitFor([&] {
      runner->read_audio_stereo(left.data(), right.data(), left.size(), false);
      return condition();
    });
  }

  // Lets the thread run on for a few frames.
  void ConsumeFrames(int frames) {
    std::vector<float> left(kFrame), right(kFrame);
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(WaitFor([&] { return runner->ring_left.available() >= kFrame; }));
      runner->read_audio_stereo(left.data(), right.data(), kFrame, false);
    }
  }

  ScopedTempDir dir;
  const std::string model_path = dir.file("counting.mlxfn");
  std::unique_ptr<RealtimeRunner> runner;
};

TEST_F(RunnerThread, PrimingWritesAtMostThreeFrames) {
  struct Case {
    std::uint64_t buffer_frames;
    std::uint64_t frames;
  };
  for (const Case c : {Case{2048, 1}, Case{4096, 2}, Case{8192, 3}}) {
    SCOPED_TRACE(c.buffer_frames);
    runner = std::make_unique<RealtimeRunner>();
    ASSERT_TRUE(Load(c.buffer_frames, /*paused=*/true));
    EXPECT_TRUE(runner->running.load());
    EXPECT_EQ(runner->ring_left.available(), c.frames * kFrame);
    EXPECT_EQ(runner->ring_right.available(), c.frames * kFrame);
    for (std::uint64_t f = 0; f < c.frames; ++f) EXPECT_EQ(Queued(f * kFrame), f + 1.0f);
  }
  // At 8192 the first turn adds the fourth frame at once.
  runner->paused.store(false);
  EXPECT_TRUE(WaitFor([&] { return runner->ring_left.available() == 4 * kFrame; }));
  EXPECT_EQ(Queued(3 * kFrame), 4.0f);
}

TEST_F(RunnerThread, CapacityRequestTakesEffectInTheRunningThread) {
  ASSERT_TRUE(Load(8192, /*paused=*/true));
  runner->requested_buffer_frames.store(2048);
  ASSERT_TRUE(WaitFor([&] { return runner->ring_left.capacity.load() == 2048; }));
  EXPECT_EQ(runner->ring_left.available(), 3 * kFrame);  // nothing discarded
  runner->paused.store(false);

  // Room for a frame only once the fill is at most 2048 - 1920.
  std::vector<float> left(3 * kFrame - 128), right(3 * kFrame - 128);
  EXPECT_TRUE(runner->read_audio_stereo(left.data(), right.data(), left.size(), false));
  EXPECT_TRUE(WaitFor([&] { return runner->ring_left.available() == 2048; }));

  // A size above the storage is clamped; it applies at the next turn, once
  // the frame in hand has found room.
  runner->requested_buffer_frames.store(20000);
  EXPECT_TRUE(WaitWhilePlaying([&] { return runner->ring_left.capacity.load() == 8192; }));
}

TEST_F(RunnerThread, ResetWithFadePlaysQueuedFadedThenOneSilentDrainThenFreshAudio) {
  ASSERT_TRUE(Load(4096));
  // Two primed frames, the third waiting for room.
  ASSERT_TRUE(WaitFor([&] { return runner->ring_left.available() == 2 * kFrame; }));
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner->fade_gain.store(0.0f);

  struct Callback {
    std::vector<float> left;
    bool full;
    std::uint64_t underruns;
    bool drain;
  };
  std::vector<Callback> callbacks;
  constexpr std::uint64_t kCount = 512;
  bool fresh_audio = false;
  std::uint64_t after_drain = 0;
  std::vector<float> right(kCount);
  ASSERT_TRUE(WaitFor([&] {
    Callback c{std::vector<float>(kCount, 9.0f), false, 0, false};
    const std::uint64_t underruns = runner->underrun_count.load();
    const std::uint64_t acks = runner->drain_ack.load();
    c.full = runner->read_audio_stereo(c.left.data(), right.data(), kCount, false);
    c.underruns = runner->underrun_count.load() - underruns;
    c.drain = runner->drain_ack.load() != acks;
    if (!callbacks.empty() && (callbacks.back().drain || after_drain > 0)) ++after_drain;
    fresh_audio = fresh_audio || (after_drain > 0 && c.left[0] != 0.0f);
    callbacks.push_back(std::move(c));
    return fresh_audio && after_drain > 4;
  }));

  // Reference fade over every shaped sample: all callbacks but the drain.
  float fade = 0.0f;
  int drains = 0;
  bool refilling = false;
  bool first = true;
  for (const Callback& c : callbacks) {
    if (c.drain) {
      ++drains;
      EXPECT_TRUE(c.full);
      EXPECT_EQ(c.underruns, 0u);
      for (float x : c.left) ASSERT_EQ(x, 0.0f);
      refilling = true;
      continue;
    }
    for (std::uint64_t i = 0; i < kCount; ++i) {
      fade = std::fmaf(1.0f - fade, kFadeRate, fade);
      if (first) {
        EXPECT_NEAR(c.left[0], kFadeRate, 1e-6f);  // queued samples, faded from the start
        first = false;
      }
      if (refilling && c.left[i] != 0.0f) {
        // The state went back to its checkpoint: the new audio starts at frame 1.
        EXPECT_NEAR(c.left[i] / fade, 1.0f, 1e-4f);
        refilling = false;
      }
    }
    if (refilling) {
      EXPECT_EQ(c.underruns, 1u);  // zeros while the rings refill, counted
    }
  }
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(runner->fade_gain.load(), fade);
  EXPECT_TRUE(runner->running.load());
}

TEST_F(RunnerThread, PausedLoopTakesNoCommandAndTwoRequestsMakeOneDrain) {
  ASSERT_TRUE(Load(2048, /*paused=*/true));
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runner->drain_request.load(), 0u);

  std::vector<float> left(256), right(256);
  EXPECT_TRUE(runner->read_audio_stereo(left.data(), right.data(), 256, false));
  EXPECT_EQ(runner->ring_left.available(), kFrame);  // paused: nothing consumed

  runner->paused.store(false);
  ASSERT_TRUE(WaitWhilePlaying([&] { return runner->drain_ack.load() == 1; }));
  EXPECT_EQ(FirstQueuedFrame(), 1.0f);
  EXPECT_EQ(runner->drain_request.load(), 1u);
  EXPECT_EQ(runner->pending_command.load(), 0);
}

TEST_F(RunnerThread, DrainWaitIsBoundedWhenNoAudioCallbackRuns) {
  // Paused, the command waits; unpaused, the next turn takes it at once.
  ASSERT_TRUE(Load(4096, /*paused=*/true));
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner->paused.store(false);
  ASSERT_TRUE(WaitFor([&] { return runner->drain_ack.load() == 1; }));
  EXPECT_EQ(FirstQueuedFrame(), 1.0f);
  // The drain was served: the next callback plays the fresh frame.
  std::vector<float> left(kFrame), right(kFrame);
  EXPECT_TRUE(runner->read_audio_stereo(left.data(), right.data(), kFrame, false));
  EXPECT_GT(left[0], 0.0f);
  EXPECT_TRUE(runner->running.load());
}

TEST_F(RunnerThread, StopDuringTheDrainWaitIsNotAFailureAndRestartDiscardsTheRequest) {
  ASSERT_TRUE(Load(2048, /*paused=*/true));
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner->paused.store(false);
  ASSERT_TRUE(WaitFor([&] { return runner->drain_request.load() == 1; }));
  runner->stop();
  EXPECT_FALSE(runner->running.load());
  EXPECT_FALSE(runner->failed.load());

  ASSERT_TRUE(runner->start());
  std::vector<float> left(kFrame), right(kFrame);
  EXPECT_TRUE(runner->read_audio_stereo(left.data(), right.data(), kFrame, false));
  EXPECT_GT(left[0], 0.0f);  // the primed frame, not a late drain
}

TEST_F(RunnerThread, FailedFrameEndsTheThreadWithFailedSet) {
  ilvarort::core::testing::WriteCountingModel(model_path, 3, /*successful_calls=*/1);
  ASSERT_TRUE(Load(2048));  // priming needs one frame, which succeeds
  EXPECT_TRUE(WaitFor([&] { return runner->failed.load(); }));
  EXPECT_FALSE(runner->running.load());

  // A priming that fails: start reports it with failed set.
  runner->requested_buffer_frames.store(4096);
  EXPECT_FALSE(runner->start());
  EXPECT_TRUE(runner->failed.load());
  EXPECT_FALSE(runner->running.load());

  // Without a model: no thread, and not a failure.
  runner = std::make_unique<RealtimeRunner>();
  EXPECT_FALSE(runner->start());
  EXPECT_FALSE(runner->failed.load());
  EXPECT_FALSE(runner->running.load());
}

TEST_F(RunnerThread, BlendVersionIsAppliedOnALaterTurnAndAfterAPause) {
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  ASSERT_TRUE(runner->load_vesmer_model(snapshot.resources.c_str(), "vesmer"));
  EXPECT_FALSE(runner->running.load());
  ASSERT_TRUE(Load(2048));

  // No active slot yet: the engine declines, and the loop tries again.
  runner->blend_version.fetch_add(1);
  ConsumeFrames(3);
  EXPECT_EQ(runner->applied_blend_version.load(), 0);
  std::vector<float> embedding(768, 0.1f);
  runner->set_audio_embedding(0, embedding.data());
  EXPECT_TRUE(WaitWhilePlaying([&] { return runner->applied_blend_version.load() == 1; }));

  runner->paused.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  runner->blend_version.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runner->applied_blend_version.load(), 1);
  runner->paused.store(false);
  EXPECT_TRUE(WaitWhilePlaying([&] { return runner->applied_blend_version.load() == 2; }));
}

// Each control operation on a running runner: its result, whether generation
// runs afterwards, and whether the restart kept the model state.
TEST_F(RunnerThread, ControlOperationsReportResultRestartAndKeepOrDropState) {
  const std::string saved = dir.file("saved_state.safetensors");
  struct Case {
    const char* name;
    std::function<bool(RealtimeRunner&)> operation;
    bool result;
    bool running;
    bool kept_state;
  };
  const Case cases[] = {
      {"reset",
       [](RealtimeRunner& r) {
         r.reset();
         return true;
       },
       true, true, false},
      {"reset_to_factory",
       [](RealtimeRunner& r) {
         r.reset_to_factory();
         return true;
       },
       true, true, false},
      {"save_state", [&](RealtimeRunner& r) { return r.save_state(saved); }, true, true, true},
      {"save_state to no directory", [&](RealtimeRunner& r) { return r.save_state(dir.file("none/x.safetensors")); },
       false, true, true},
      {"save_state through a writer whose writes fail",
       [&](RealtimeRunner& r) {
         return r.save_state(std::make_shared<ilvarort::core::testing::FailingWriter>(), saved);
       },
       false, true, true},
      {"load_state missing", [&](RealtimeRunner& r) { return r.load_state(dir.file("missing")); }, false, true, false},
      {"load_model missing", [&](RealtimeRunner& r) { return r.load_model(dir.file("missing.mlxfn")); }, false, false,
       false},
      {"stop",
       [](RealtimeRunner& r) {
         r.stop();
         return true;
       },
       true, false, false},
      {"start", [](RealtimeRunner& r) { return r.start(); }, true, true, false},
      {"prefill_silence without encoder", [](RealtimeRunner& r) { return r.prefill_silence(3, {}); }, false, false,
       false},
      {"load_vesmer_model",
       [](RealtimeRunner& r) {
         return r.load_vesmer_model(ilvarort::core::testing::TestSnapshot().resources.c_str(), "vesmer");
       },
       true, true, false},
      {"load_vesmer_model missing", [&](RealtimeRunner& r) { return r.load_vesmer_model(dir.path().c_str(), "none"); },
       false, false, false},
      {"unload",
       [](RealtimeRunner& r) {
         r.unload();
         return !r.engine.is_loaded();
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_unique<RealtimeRunner>();
    ASSERT_TRUE(Load(2048));
    ConsumeFrames(3);
    EXPECT_EQ(c.operation(*runner), c.result);
    EXPECT_EQ(runner->running.load(), c.running);
    EXPECT_FALSE(runner->failed.load());
    if (c.running) {
      const float first = FirstQueuedFrame();
      if (c.kept_state) {
        EXPECT_GT(first, 1.0f);
      } else {
        EXPECT_EQ(first, 1.0f);
      }
    }
  }
}

TEST_F(RunnerThread, SavedStateBecomesTheCheckpointUntilTheFactoryReset) {
  ASSERT_TRUE(Load(2048));
  ConsumeFrames(3);
  ASSERT_TRUE(runner->save_state(dir.file("bank.safetensors")));
  const float after_save = FirstQueuedFrame();
  EXPECT_GT(after_save, 1.0f);

  // A reset with fade, and a plain reset, return to the saved state.
  ConsumeFrames(2);
  runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner->fade_gain.store(0.0f);
  ASSERT_TRUE(WaitWhilePlaying([&] { return runner->drain_ack.load() == 1; }));
  EXPECT_EQ(FirstQueuedFrame(), after_save);
  runner->reset();
  EXPECT_EQ(FirstQueuedFrame(), after_save);

  // A state file loads as the checkpoint; the factory reset undoes it.
  runner->reset_to_factory();
  EXPECT_EQ(FirstQueuedFrame(), 1.0f);
  ASSERT_TRUE(runner->load_state(dir.file("bank.safetensors")));
  EXPECT_EQ(FirstQueuedFrame(), after_save);
}

TEST_F(RunnerThread, PrefillRestartsFromThePrefilledStateOnlyAfterASuccess) {
  ilvarort::core::testing::WriteFrameCodeEncoder(dir.file("encoder.mlxfn"), 700);
  // Paused, the thread generates nothing past the one primed frame.
  ASSERT_TRUE(Load(2048, /*paused=*/true));
  runner->stop();
  ASSERT_TRUE(runner->load_prefill_model(dir.file("encoder.mlxfn"), ""));
  const std::vector<float> audio(60 * kFrame * 2, 0.0f);
  // 60 model frames less the trims: 10 token frames, 9 model calls on top
  // of the current state.
  EXPECT_TRUE(runner->prefill_state(audio.data(), 60 * kFrame, {}));
  EXPECT_TRUE(runner->running.load());
  EXPECT_EQ(FirstQueuedFrame(), 11.0f);

  EXPECT_FALSE(runner->prefill_state(audio.data(), 50 * kFrame, {}));  // too short
  EXPECT_FALSE(runner->running.load());
  EXPECT_FALSE(runner->failed.load());

  // From the prefilled checkpoint, two more calls.
  EXPECT_TRUE(runner->prefill_silence(3, {}));
  EXPECT_TRUE(runner->running.load());
  EXPECT_EQ(FirstQueuedFrame(), 13.0f);
}

TEST_F(RunnerThread, ResetOfAStoppedRunnerDoesNotStartIt) {
  ASSERT_TRUE(Load(2048));
  runner->stop();
  runner->reset();
  EXPECT_FALSE(runner->running.load());
  EXPECT_EQ(runner->ring_left.write_pos.load(), 0u);
  EXPECT_EQ(runner->ring_left.read_pos.load(), 0u);
  EXPECT_TRUE(runner->save_state(dir.file("s.safetensors")));
  EXPECT_FALSE(runner->running.load());
}

TEST_F(RunnerThread, MetricsCarryTheLoopsFrameTime) {
  ASSERT_TRUE(Load(2048));
  ConsumeFrames(2);
  const ilvarort::core::RunnerMetrics metrics = runner->get_metrics();
  EXPECT_GT(metrics.transformerMs, 0.0f);
  EXPECT_EQ(metrics.totalMs, runner->last_frame_ms.load());
  EXPECT_GT(metrics.totalMs, 0.0f);
  EXPECT_EQ(metrics.bufferCapacity, 2048u);
}

// Resets and restarts while the audio thread reads: no read position may
// ever pass the write position, and ThreadSanitizer sees no race.
TEST_F(RunnerThread, RingResetsDuringAudioReadsNeverPutTheReaderAhead) {
  ASSERT_TRUE(Load(4096));
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> left(256), right(256);
    while (!done.load()) runner->read_audio_stereo(left.data(), right.data(), 256, false);
  });
  // Read position first: the write position only grows between resets.
  int reader_ahead = 0;
  const auto check = [&] {
    for (const auto* ring : {&runner->ring_left, &runner->ring_right}) {
      const std::uint64_t read = ring->read_pos.load();
      if (read > ring->write_pos.load()) ++reader_ahead;
    }
  };
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      runner->reset();
    } else {
      runner->pending_command.store(RealtimeRunner::kCommandResetWithDrain);
      runner->fade_gain.store(0.0f);
      runner->start();
    }
    for (int k = 0; k < 50; ++k) check();
  }
  done.store(true);
  audio.join();
  EXPECT_EQ(reader_ahead, 0);
  EXPECT_TRUE(runner->running.load());
}

}  // namespace
