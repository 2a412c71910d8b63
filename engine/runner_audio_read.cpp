// The audio thread's side of the runner: the read that drains the rings and
// shapes the output, and its copy into the recording.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/output_shaping.h"
#include "engine/realtime_runner.h"
#include "engine/relaxed_order.h"
#include "engine/runner_claim.h"

namespace ilvarort::core {

namespace {

using detail::ScopedClaim;

using detail::kRelaxed;
constexpr float kGainInput = 0.00208115578f;
constexpr auto kWaitReadSleep = std::chrono::microseconds(100);

void FillSilence(float* left, float* right, std::uint64_t count) {
  std::fill_n(left, count, 0.0f);
  std::fill_n(right, count, 0.0f);
}

}  // namespace

bool RealtimeRunner::read_audio_stereo(float* left, float* right, std::uint64_t count, bool wait) {
  ScopedClaim claim(consumer_claim_, std::try_to_lock);
  if (!claim.held()) {
    // The rings are being reset or drained for us this very moment.
    FillSilence(left, right, count);
    return true;
  }
  const auto serve_drain = [&] {
    const std::uint64_t request = drain_request.load(std::memory_order_acquire);
    if (request == drain_ack.load(kRelaxed)) return false;
    drain_rings_for_consumer(request);
    FillSilence(left, right, count);
    return true;
  };
  if (serve_drain()) return true;
  if (paused.load(kRelaxed)) {
    FillSilence(left, right, count);
    return true;
  }
  if (wait) {
    while (std::min(ring_left.available(), ring_right.available()) <
               std::min(ring_left.capacity.load(kRelaxed), count) &&
           running.load(kRelaxed)) {
      if (serve_drain()) return true;
      std::this_thread::sleep_for(kWaitReadSleep);
    }
  }

  const std::uint64_t limit = std::min(ring_left.available(), ring_right.available());
  const bool left_full = ring_left.read_up_to(left, count, limit);
  const bool right_full = ring_right.read_up_to(right, count, limit);
  const bool full = left_full && right_full;
  if (!full && !wait) underrun_count.fetch_add(1, kRelaxed);

  detail::OutputShape shape;
  shape.gain_target = muted.load(kRelaxed) ? 0.0f : exp10f(volume_db.load(kRelaxed) / 20.0f) * kGainInput;
  shape.fade_rate = fade_rate;
  shape.gate_enabled = midi_gate_enabled.load(kRelaxed);
  shape.gate_target = held_note_count.load(kRelaxed) > 0 ? 1.0f : 0.0f;
  shape.gate_attack = gate_attack;
  shape.gate_release = gate_release;
  // Only this thread writes the gain and the gate. The fade is also stored
  // into by the session; a store that lands during this callback wins and
  // the next callback ramps from it, as if it had come just after this one.
  float fade_start = fade_gain.load(kRelaxed);
  detail::OutputLevels levels{smoothed_gain, fade_start, gate_level.load(kRelaxed)};
  detail::ShapeOutput(left, right, count, shape, levels);
  smoothed_gain = levels.gain;
  gate_level.store(levels.gate, kRelaxed);
  if (levels.fade != fade_start) fade_gain.compare_exchange_strong(fade_start, levels.fade, kRelaxed);

  if (recording.load(std::memory_order_acquire)) copy_to_recording(left, right, count);
  return full;
}

void RealtimeRunner::copy_to_recording(const float* left, const float* right, std::uint64_t count) {
  // Skipped for this callback while a control thread replaces the buffers.
  ScopedClaim claim(recording_claim_, std::try_to_lock);
  if (!claim.held()) return;
  const std::uint64_t position = recording_position.load(kRelaxed);
  if (recording_left.size() < position + count || recording_right.size() < position + count) return;
  std::copy_n(left, count, recording_left.begin() + static_cast<std::ptrdiff_t>(position));
  std::copy_n(right, count, recording_right.begin() + static_cast<std::ptrdiff_t>(position));
  recording_position.fetch_add(count, std::memory_order_release);
}

}  // namespace ilvarort::core
