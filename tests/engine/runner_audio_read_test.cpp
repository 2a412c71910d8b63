// The audio thread's side of the runner: output shaping, short reads, the
// consumer half of the drain, notes, recording. No model is loaded; the test
// fills the rings itself, as the controlling thread may while no inference
// thread runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/realtime_runner.h"
#include "tests/engine/allocation_counter.h"

namespace {

using ilvarort::core::RealtimeRunner;

// The tests recompute the runner's per-sample recurrences with these: gain steps as fmaf(gain,
// kSmoothing, target * kInput), fade as fmaf(1 - fade, kFadeRate, fade), and the gate moves toward
// 1 by kAttack and toward 0 by kRelease. kSmoothing and kInput sum to one, so a constant target is
// a fixed point of the gain.
constexpr float kSmoothing = 0.997918844f;
constexpr float kInput = 0.00208115578f;
constexpr float kFadeRate = 0.0023956298828125f;
constexpr float kAttack = 0.0023956298828125f;
constexpr float kRelease = 0.0000959634781f;

// One callback's output for both channels, plus the value read_audio_stereo returned.
struct Block {
  std::vector<float> left;
  std::vector<float> right;
  bool full = false;
};

class RunnerAudioRead : public testing::Test {
 protected:
  // No model is loaded; both rings get capacity 8192 because the tests write into them directly.
  RunnerAudioRead() : runner(std::make_unique<RealtimeRunner>()) {
    runner->ring_left.set_capacity(8192);
    runner->ring_right.set_capacity(8192);
  }

  // Left and right get opposite signs so that a channel mix-up shows in the output.
  void Queue(std::uint64_t n, float left = 1.0f, float right = -1.0f) {
    const std::vector<float> l(n, left), r(n, right);
    ASSERT_TRUE(runner->ring_left.write(l.data(), n));
    ASSERT_TRUE(runner->ring_right.write(r.data(), n));
  }

  Block Read(std::uint64_t count, bool wait = false) {
    // Prefilled with 7.0, so any sample the read leaves unwritten stays visible.
    Block block{std::vector<float>(count, 7.0f), std::vector<float>(count, 7.0f)};
    block.full = runner->read_audio_stereo(block.left.data(), block.right.data(), count, wait);
    return block;
  }

  // Feeds constant 1.0 and returns the shaped left samples.
  std::vector<float> Shape(std::uint64_t count) {
    // With constant 1.0 input, each output sample equals the product of the shaping gains for that
    // sample.
    Queue(count);
    return Read(count).left;
  }

  std::unique_ptr<RealtimeRunner> runner;
};

bool AllZero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0.0f) return false;
  }
  return true;
}

// Besides the alignment, pins the defaults: blend weights 0.5, 0.5, 0 and a requested size of
// 2048.
TEST_F(RunnerAudioRead, RunnerIsAllocatedOnA64ByteBoundary) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(runner.get()) % 64, 0u);
  EXPECT_EQ(runner->blend_weights[0].load(), 0.5f);
  EXPECT_EQ(runner->blend_weights[1].load(), 0.5f);
  EXPECT_EQ(runner->blend_weights[2].load(), 0.0f);
  EXPECT_EQ(runner->requested_buffer_frames.load(), 2048u);
}

TEST_F(RunnerAudioRead, EmptyRingsGiveZerosAndCountOneUnderrunPerCall) {
  // On empty rings, each call returns false, writes zeros to both channels and adds exactly one
  // underrun, whatever the sample count.
  for (int call = 1; call <= 3; ++call) {
    const Block block = Read(512);
    EXPECT_FALSE(block.full);
    EXPECT_TRUE(AllZero(block.left) && AllZero(block.right));
    EXPECT_EQ(runner->underrun_count.load(), static_cast<std::uint64_t>(call));
  }
  // Waiting without a running thread returns at once and counts nothing.
  EXPECT_FALSE(Read(512, true).full);
  EXPECT_EQ(runner->underrun_count.load(), 3u);
  // An empty callback is complete.
  EXPECT_TRUE(Read(0).full);
  EXPECT_EQ(runner->underrun_count.load(), 3u);
}

// Left holds 100 samples and right holds 50; a read of 128 advances both by 50, leaves 50 on the
// left, writes zeros from index 50 on both channels and counts one underrun.
TEST_F(RunnerAudioRead, ShortReadsAdvanceBothChannelsByTheSmallerCount) {
  const std::vector<float> l(100, 1.0f), r(50, -1.0f);
  ASSERT_TRUE(runner->ring_left.write(l.data(), l.size()));
  ASSERT_TRUE(runner->ring_right.write(r.data(), r.size()));
  const Block block = Read(128);
  EXPECT_FALSE(block.full);
  EXPECT_EQ(runner->ring_left.available(), 50u);
  EXPECT_EQ(runner->ring_right.available(), 0u);
  EXPECT_GT(block.left[49], 0.9f);
  EXPECT_EQ(block.left[50], 0.0f);
  EXPECT_LT(block.right[49], -0.9f);
  EXPECT_EQ(block.right[50], 0.0f);
  EXPECT_EQ(runner->underrun_count.load(), 1u);
}

TEST_F(RunnerAudioRead, GainSmoothsTowardsTheVolumeAndMuteDecaysPerSample) {
  // At 0 dB the smoothed gain stays at unity.
  std::vector<float> out = Shape(4096);
  EXPECT_NEAR(out.back(), 1.0f, 1e-5f);

  // Muted, each sample is exactly the previous one times kSmoothing, so the target is 0 and the
  // gain decays rather than cutting.
  runner->muted.store(true);
  out = Shape(64);
  float gain = runner->smoothed_gain;
  for (int i = 63; i > 0; --i) {
    EXPECT_EQ(out[i], out[i - 1] * kSmoothing) << i;  // no cut, a decay
  }
  EXPECT_LT(gain, out[0]);

  runner->muted.store(false);
  // At -60 dB the target is 0.001. After 8 blocks of 8192 samples the output is within 1e-6 of it,
  // and one more sample matches the recurrence exactly.
  runner->volume_db.store(-60.0f);
  for (int i = 0; i < 8; ++i) out = Shape(8192);
  EXPECT_NEAR(out.back(), 0.001f, 1e-6f);
  gain = runner->smoothed_gain;
  EXPECT_EQ(std::fmaf(gain, kSmoothing, exp10f(-60.0f / 20.0f) * kInput), Shape(1)[0]);
}

TEST_F(RunnerAudioRead, FadeRampsFromTheFirstSampleAfterItIsStoredAsZero) {
  Shape(4096);  // settle the gain
  // Storing 0 restarts the fade, and the first sample already carries one step of it (kFadeRate),
  // multiplied by the gain step of that same sample.
  runner->fade_gain.store(0.0f);
  const float gain = runner->smoothed_gain;
  const std::vector<float> out = Shape(3);
  const float g1 = std::fmaf(gain, kSmoothing, kInput);
  const float f1 = kFadeRate;
  EXPECT_EQ(out[0], g1 * f1);
  const float g2 = std::fmaf(g1, kSmoothing, kInput);
  const float f2 = std::fmaf(1.0f - f1, kFadeRate, f1);
  EXPECT_EQ(out[1], g2 * f2);

  // Approaches 1 from below, never above.
  for (int i = 0; i < 4; ++i) Shape(8192);
  EXPECT_GT(runner->fade_gain.load(), 0.9999f);
  EXPECT_LE(runner->fade_gain.load(), 1.0f);
}

TEST_F(RunnerAudioRead, PausedOutputsSilenceWithoutAdvancingAnything) {
  Queue(1024);
  runner->fade_gain.store(0.0f);
  // Paused, the read reports full and outputs zeros, and advances neither the fade, the rings nor
  // the underrun count.
  runner->paused.store(true);
  const Block block = Read(512);
  EXPECT_TRUE(block.full);
  EXPECT_TRUE(AllZero(block.left) && AllZero(block.right));
  EXPECT_EQ(runner->fade_gain.load(), 0.0f);
  EXPECT_EQ(runner->ring_left.available(), 1024u);
  EXPECT_EQ(runner->underrun_count.load(), 0u);

  runner->paused.store(false);
  Read(1);
  EXPECT_EQ(runner->fade_gain.load(), kFadeRate);  // the fade resumes where it was
}

TEST_F(RunnerAudioRead, DrainCallbackDiscardsQueuedSamplesSilently) {
  Queue(3000);
  runner->fade_gain.store(0.0f);
  // A drain request above the ack makes one callback discard everything queued, output zeros and
  // raise the ack to 1. It leaves the fade at 0 and counts no underrun.
  runner->drain_request.store(1);
  const Block block = Read(256);
  EXPECT_TRUE(block.full);
  EXPECT_TRUE(AllZero(block.left) && AllZero(block.right));
  EXPECT_EQ(runner->drain_ack.load(), 1u);
  EXPECT_EQ(runner->ring_left.available(), 0u);
  EXPECT_EQ(runner->ring_right.available(), 0u);
  EXPECT_EQ(runner->fade_gain.load(), 0.0f);
  EXPECT_EQ(runner->underrun_count.load(), 0u);
  // The next callback reads normally again: nothing queued, one underrun.
  EXPECT_FALSE(Read(256).full);
  EXPECT_EQ(runner->underrun_count.load(), 1u);
}

TEST_F(RunnerAudioRead, NoteGateAttacksOnAHeldNoteAndReleasesWithout) {
  Shape(4096);
  runner->midi_gate_enabled.store(true);
  // Enabled with no held note, the gate level starts at 0 and mutes the output entirely.
  EXPECT_TRUE(AllZero(Shape(256)));  // no note: the gate stays shut

  runner->set_note_on(60);
  Shape(1);
  // From 0, one sample of attack gives exactly kAttack.
  EXPECT_EQ(runner->gate_level.load(), kAttack);
  Shape(4000);
  const float open = runner->gate_level.load();
  EXPECT_GT(open, 0.99f);

  runner->set_note_off(60);
  Shape(1);
  // Release steps from the open level toward 0 at kRelease per sample.
  EXPECT_EQ(runner->gate_level.load(), std::fmaf(0.0f - open, kRelease, open));

  // Disabled, the level holds and is not applied; enabled again it goes on from there.
  const float held = runner->gate_level.load();
  // Disabled, the output is not gated and the level is frozen; re-enabled, it continues from the
  // held value.
  runner->midi_gate_enabled.store(false);
  EXPECT_NEAR(Shape(16).back(), 1.0f, 1e-5f);
  EXPECT_EQ(runner->gate_level.load(), held);
  runner->midi_gate_enabled.store(true);
  Shape(1);
  EXPECT_EQ(runner->gate_level.load(), std::fmaf(0.0f - held, kRelease, held));
}

TEST_F(RunnerAudioRead, NoteCountChangesOncePerNoteAndOnlyForMidiNotes) {
  struct Call {
    bool on;
    int note;
    int count_after;
  };
  // A repeated note-on for 60 does not add, notes 128 and -1 are ignored, note-off for unheld 61
  // does not subtract, and a second note-off for 60 changes nothing.
  const Call calls[] = {{true, 60, 1},  {true, 60, 1},  {true, 127, 2}, {true, 128, 2}, {true, -1, 2},
                        {false, 61, 2}, {false, 60, 1}, {false, 60, 1}, {false, 127, 0}};
  for (const Call& c : calls) {
    if (c.on) {
      runner->set_note_on(c.note);
    } else {
      runner->set_note_off(c.note);
    }
    EXPECT_EQ(runner->held_note_count.load(), c.count_after) << c.on << " " << c.note;
  }
}

TEST_F(RunnerAudioRead, AudioReadAllocatesNothingWithEveryStageOn) {
  runner->start_recording();
  runner->midi_gate_enabled.store(true);
  runner->set_note_on(64);
  runner->fade_gain.store(0.0f);
  runner->volume_db.store(-6.0f);
  std::vector<float> left(8192), right(8192);
  Queue(4096);
  // The first read serves this drain and discards the 4096 queued samples.
  runner->drain_request.store(1);
  long allocations = 0;
  {
    ilvarort::core::testing::ScopedAllocationCount counter;
    for (std::uint64_t count : {128u, 8192u, 512u}) {
      runner->read_audio_stereo(left.data(), right.data(), count, false);  // drain, short, empty
    }
    runner->paused.store(true);
    runner->read_audio_stereo(left.data(), right.data(), 512, false);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // 8192 + 512 excludes the 128-sample drain callback and exactly one of the two 512-sample
  // callbacks.
  EXPECT_EQ(runner->recording_position.load(), 8192u + 512u);
}

TEST_F(RunnerAudioRead, MetricsReportTheRequestedSizeQueuedSamplesAndDrops) {
  Queue(3000);
  // The requested size is reported even though the rings keep their applied 8192.
  runner->requested_buffer_frames.store(4096);
  Read(100);
  Read(0);
  // Moving the read positions to the write positions empties both rings by hand, so the 64-sample
  // read underruns once.
  runner->ring_left.read_pos.store(runner->ring_left.write_pos.load());
  runner->ring_right.read_pos.store(runner->ring_right.write_pos.load());
  Read(64);
  const ilvarort::core::RunnerMetrics metrics = runner->get_metrics();
  EXPECT_EQ(metrics.bufferAvailable, 0u);
  EXPECT_EQ(metrics.bufferCapacity, 4096u);  // requested, not applied
  EXPECT_EQ(metrics.droppedFrames, 1u);
  // With no model, no frame has been generated, so both timings stay 0.
  EXPECT_EQ(metrics.transformerMs, 0.0f);
  EXPECT_EQ(metrics.totalMs, 0.0f);
  Queue(10);
  EXPECT_EQ(runner->get_metrics().bufferAvailable, 10u);
}

TEST_F(RunnerAudioRead, RecordingKeepsTheShapedOutputWithinItsBounds) {
  std::vector<float> none(4);
  // Before recording starts, even a one-sample request from position 0 fails, and the peaks are
  // all 0.
  EXPECT_FALSE(runner->get_recorded_audio(none.data(), none.data(), 0, 1));
  EXPECT_EQ(runner->get_waveform_peaks(3), std::vector<float>(3, 0.0f));

  runner->start_recording();
  const std::vector<float> samples = {0.1f, -0.5f, 0.2f, 0.3f, -0.9f, 0.4f, 0.05f, 0.6f, 0.7f, -0.8f};
  ASSERT_TRUE(runner->ring_left.write(samples.data(), 3));
  ASSERT_TRUE(runner->ring_right.write(samples.data(), 3));
  const Block first = Read(3);
  // Three recorded samples in four buckets give one sample per bucket and 0 for the last.
  EXPECT_EQ(runner->get_waveform_peaks(4),
            (std::vector<float>{std::fabs(first.left[0]), std::fabs(first.left[1]), std::fabs(first.left[2]), 0.0f}));

  ASSERT_TRUE(runner->ring_left.write(samples.data() + 3, 7));
  ASSERT_TRUE(runner->ring_right.write(samples.data() + 3, 7));
  const Block second = Read(7);
  std::vector<float> out(first.left);
  out.insert(out.end(), second.left.begin(), second.left.end());
  std::vector<float> left(10), right(10);
  ASSERT_TRUE(runner->get_recorded_audio(left.data(), right.data(), 0, 10));
  // The recording holds the shaped output exactly as the reads returned it.
  EXPECT_EQ(left, out);
  // Ranges must lie within the 10 recorded samples: 5 + 6 = 11 fails, a start of 11 fails even
  // with count 0, and a count near 2^64 fails instead of wrapping.
  EXPECT_FALSE(runner->get_recorded_audio(left.data(), right.data(), 5, 6));
  EXPECT_FALSE(runner->get_recorded_audio(left.data(), right.data(), 11, 0));
  EXPECT_FALSE(runner->get_recorded_audio(left.data(), right.data(), 1, ~std::uint64_t{0}));

  // Buckets of 2 over positions 0 to 7; positions 8 and 9 are left out.
  std::vector<float> expected;
  // 10 samples over 4 buckets gives 10 / 4 = 2 per bucket, rounded down.
  for (int i = 0; i < 4; ++i) expected.push_back(std::max(std::fabs(out[2 * i]), std::fabs(out[2 * i + 1])));
  EXPECT_EQ(runner->get_waveform_peaks(4), expected);
  EXPECT_TRUE(runner->get_waveform_peaks(0).empty());
  // Zero buckets give an empty result, and a negative count throws.
  EXPECT_THROW(runner->get_waveform_peaks(-1), std::length_error);

  runner->clear_recording();
  EXPECT_EQ(runner->recording_position.load(), 0u);
  // Clearing resets the position; after stopping, further reads record nothing.
  runner->stop_recording();
  Queue(8);
  Read(8);
  EXPECT_EQ(runner->recording_position.load(), 0u);
}

TEST_F(RunnerAudioRead, FullRecordingTakesNoMoreSamplesAndStaysOn) {
  runner->start_recording();
  const std::uint64_t capacity = RealtimeRunner::kRecordingCapacity;
  std::vector<float> left(8192), right(8192);
  // Stops when another 8192-sample callback would no longer fit.
  while (runner->recording_position.load() + 8192 <= capacity) {
    runner->read_audio_stereo(left.data(), right.data(), 8192, false);
  }
  const std::uint64_t position = runner->recording_position.load();
  runner->read_audio_stereo(left.data(), right.data(), 8192, false);
  // The callback that does not fit is dropped whole: the position does not move, even if some room
  // was left, and recording stays on.
  EXPECT_EQ(runner->recording_position.load(), position);
  EXPECT_TRUE(runner->recording.load());
}

// The audio thread records while the control thread restarts, clears and
// reads the recording; under ThreadSanitizer this shows any unguarded access.
TEST_F(RunnerAudioRead, RecordingOperationsAreSafeBesideTheAudioThread) {
  std::atomic<bool> done{false};
  // Reads run continuously on their own thread while this thread restarts, reads and clears the
  // recording.
  std::thread audio([&] {
    std::vector<float> left(512), right(512);
    while (!done.load()) runner->read_audio_stereo(left.data(), right.data(), 512, false);
  });
  std::vector<float> left(256), right(256);
  for (int round = 0; round < 3; ++round) {
    runner->start_recording();
    for (int i = 0; i < 200; ++i) {
      runner->get_recorded_audio(left.data(), right.data(), 0, 256);
      runner->get_waveform_peaks(16);
      if (i % 50 == 0) runner->clear_recording();
    }
  }
  runner->stop_recording();
  done.store(true);
  audio.join();
  SUCCEED();
}

}  // namespace
