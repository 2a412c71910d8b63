/*
 * Drives the engine from a dedicated inference thread that generates stereo frames into two sample
 * rings for the audio thread. start_locked stops any previous thread, resets or keeps model state,
 * applies the published blend and buffer size, empties and primes the rings, then launches
 * inference_loop. inference_loop repeats inference_turn until a stop or failure. Each turn picks
 * up buffer-size changes, pause, a reset-with-drain command and new blend weights before it
 * generates a frame and waits for ring space. Resets and drains of the read positions go through
 * consumer_claim_, the claim the audio thread tries while it reads.
 */
#include "engine/realtime_runner.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>

#include "engine/output_shaping.h"
#include "engine/relaxed_order.h"
#include "engine/runner_claim.h"
#include "platform/core/autorelease_pool.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

using detail::ScopedClaim;

using detail::kRelaxed;
constexpr std::uint64_t kFrame = kFrameSamples;
// Frames generated ahead at start and after a reset, so the audio thread has data before the first
// turn.
constexpr int kPrimingFrames = 3;

constexpr auto kPausedSleep = std::chrono::milliseconds(10);
constexpr auto kDrainSleep = std::chrono::microseconds(50);
// How long a reset waits for the audio callback to answer a drain before doing the drain itself.
constexpr auto kDrainBound = std::chrono::seconds(1);
constexpr auto kKeepAliveSleep = std::chrono::microseconds(200);

// Keeps the array library's evaluation path warm while the rings are full.
void KeepAlive() {
  const mx::array a({0.0f});
  const mx::array b({0.0f});
  mx::eval(mx::add(a, b));
}

}  // namespace

RealtimeRunner::RealtimeRunner() {
  blend_weights[0].store(0.5f, kRelaxed);
  blend_weights[1].store(0.5f, kRelaxed);
}

RealtimeRunner::~RealtimeRunner() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    stop_locked();
  }
  // Swapping with an empty vector frees the recording storage, which clear would keep.
  std::vector<float>().swap(recording_left);
  std::vector<float>().swap(recording_right);
}

bool RealtimeRunner::start_locked(bool keep_state) {
  // Joins any running thread first, so a restart never leaves two producers writing the rings.
  stop_locked();
  failed.store(false, kRelaxed);
  if (!engine.is_loaded()) return false;
  try {
    if (!keep_state) engine.reset_state();
    if (reblend_published_weights()) {
      // Marks the current version as applied so the first turn does not blend the same weights
      // again.
      applied_blend_version.store(blend_version.load(std::memory_order_acquire), kRelaxed);
    }
    apply_buffer_size_request();
    reset_ring_positions();
    if (!prime_stereo_buffer()) {
      failed.store(true, kRelaxed);
      return false;
    }
    // Set before the thread starts so inference_loop does not exit on its first check.
    running.store(true, kRelaxed);
    inference_thread = std::thread(&RealtimeRunner::inference_loop, this);
    return true;
  } catch (...) {
    // A library error or a thread that cannot start fails this start.
    running.store(false, kRelaxed);
    failed.store(true, kRelaxed);
    return false;
  }
}

void RealtimeRunner::stop_locked() {
  running.store(false, kRelaxed);
  // Clearing running ends inference_loop at its next check, including the ring-space and drain
  // waits, and the join blocks until it has.
  if (inference_thread.joinable()) inference_thread.join();
}

bool RealtimeRunner::prime_stereo_buffer() {
  for (int frame = 0; frame < kPrimingFrames; ++frame) {
    // Stopping early on a full ring still counts as primed; e.g. rings with room for two frames
    // take two, and the third pass returns true.
    if (stereo_free_space() < kFrame) return true;
    [[maybe_unused]] ScopedAutoreleasePool pool;
    if (!engine.generate_frame(frame_left, frame_right)) return false;
    if (!write_stereo_frame()) return false;
  }
  return true;
}

void RealtimeRunner::apply_buffer_size_request() {
  const std::uint64_t requested = std::min(requested_buffer_frames.load(std::memory_order_acquire), kMaxBufferFrames);
  // Both rings get the same capacity, clamped to kMaxBufferFrames, so their free space and
  // available counts move together.
  ring_left.set_capacity(requested);
  ring_right.set_capacity(requested);
}

std::uint64_t RealtimeRunner::stereo_free_space() const {
  return std::min(ring_left.free_space(), ring_right.free_space());
}

bool RealtimeRunner::write_stereo_frame() {
  // Checked up front so both channel writes fit and the rings stay in step.
  if (stereo_free_space() < kFrame) return false;
  detail::SilenceNonFinite(frame_left, kFrame);
  detail::SilenceNonFinite(frame_right, kFrame);
  return ring_left.write(frame_left, kFrame) && ring_right.write(frame_right, kFrame);
}

bool RealtimeRunner::synchronize_audio_drain() {
  // The incremented count is this drain's number; e.g. drain_request at 4 makes request 5, which
  // is answered when drain_ack reaches 5.
  const std::uint64_t request = drain_request.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  while (running.load(kRelaxed) && drain_ack.load(std::memory_order_acquire) < request) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // No audio callback answered: drain on its behalf, so a stopped
      // output never holds a reset.
      ScopedClaim claim(consumer_claim_);
      // Rechecked under the claim, since the audio thread may have answered between the deadline
      // check and taking the claim.
      if (drain_ack.load(kRelaxed) < request) drain_rings_for_consumer(request);
      break;
    }
    std::this_thread::sleep_for(kDrainSleep);
  }
  // False when the runner stopped meanwhile, which the caller treats as a stop.
  return running.load(kRelaxed);
}

bool RealtimeRunner::reblend_published_weights() {
  std::array<float, kPromptSlotCount> weights;
  for (int i = 0; i < kPromptSlotCount; ++i) weights[i] = blend_weights[i].load(kRelaxed);
  const std::array<float, kPromptSlotCount> pca{};
  return engine.reblend_vesmer_tokens(weights.data(), kPromptSlotCount, pca.data(), kPromptSlotCount) != 0;
}

bool RealtimeRunner::try_reblend() {
  const std::int32_t version = blend_version.load(std::memory_order_acquire);
  if (version == applied_blend_version.load(kRelaxed)) return false;
  if (!reblend_published_weights()) return false;
  // Advanced only on success, so a rejected blend is tried again on the next turn.
  applied_blend_version.store(version, kRelaxed);
  return true;
}

RealtimeRunner::TurnResult RealtimeRunner::inference_turn() {
  [[maybe_unused]] ScopedAutoreleasePool pool;
  apply_buffer_size_request();
  if (paused.load(kRelaxed)) {
    std::this_thread::sleep_for(kPausedSleep);
    return TurnResult::Continue;
  }
  // The exchange consumes the command, so one stored request is acted on once.
  if (pending_command.exchange(kCommandNone, std::memory_order_acq_rel) == kCommandResetWithDrain) {
    if (!synchronize_audio_drain()) return TurnResult::Stopped;
    engine.reset_state();
    // Re-priming refills the drained rings before normal turns resume.
    return prime_stereo_buffer() ? TurnResult::Continue : TurnResult::Failed;
  }
  try_reblend();

  const auto started = std::chrono::steady_clock::now();
  const bool generated = engine.generate_frame(frame_left, frame_right);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // Nanoseconds to milliseconds: 2,500,000 ns is stored as 2.5.
  last_frame_ms.store(static_cast<float>(elapsed.count()) / 1000000.0f, kRelaxed);
  if (!generated) return TurnResult::Failed;

  // Holds the frame until the audio thread frees room or the runner stops, keeping the array
  // library warm meanwhile.
  while (stereo_free_space() < kFrame && running.load(kRelaxed)) {
    KeepAlive();
    std::this_thread::sleep_for(kKeepAliveSleep);
  }
  if (!running.load(kRelaxed)) return TurnResult::Stopped;  // the frame is dropped
  return write_stereo_frame() ? TurnResult::Continue : TurnResult::Failed;
}

void RealtimeRunner::inference_loop() {
  while (running.load(kRelaxed)) {
    TurnResult result;
    try {
      result = inference_turn();
    } catch (...) {
      // An error of the array library in any step ends generation as a failed frame would.
      result = TurnResult::Failed;
    }
    // A failure clears running itself, so the loop ends and failed records why.
    if (result == TurnResult::Failed) {
      failed.store(true, kRelaxed);
      running.store(false, kRelaxed);
      return;
    }
    if (result == TurnResult::Stopped) return;
  }
}

void RealtimeRunner::reset_ring_positions() {
  // Through the consumer's claim, so a read in progress never publishes a
  // read position from before the reset. The reset also answers any drain
  // still outstanding: nothing queued is left to discard.
  ScopedClaim claim(consumer_claim_);
  for (SampleRingBuffer* ring : {&ring_left, &ring_right}) {
    ring->write_pos.store(0, std::memory_order_release);
    ring->read_pos.store(0, std::memory_order_release);
  }
  drain_ack.store(drain_request.load(std::memory_order_acquire), std::memory_order_release);
}

void RealtimeRunner::drain_rings_for_consumer(std::uint64_t request) {
  for (SampleRingBuffer* ring : {&ring_left, &ring_right}) {
    // Moving each read position to its write position discards everything queued.
    ring->read_pos.store(ring->write_pos.load(std::memory_order_acquire), std::memory_order_release);
  }
  // Stored after the positions move, so a thread that sees the answer also sees drained rings.
  drain_ack.store(request, std::memory_order_release);
}

}  // namespace ilvarort::core
