// Recording of the shaped output from the control threads' side; the audio
// thread's copy is in runner_audio_read.cpp.
//
// The audio thread writes only at and after recording_position and publishes
// the position after the samples, so readers below it never meet its writes;
// the buffers change only under recording_claim_, which it merely tries.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/realtime_runner.h"
#include "engine/relaxed_order.h"
#include "engine/runner_claim.h"

namespace ilvarort::core {

namespace {

using detail::ScopedClaim;

using detail::kRelaxed;

}  // namespace

void RealtimeRunner::start_recording() {
  std::lock_guard<std::mutex> lock(recording_mutex_);
  std::vector<float> left(kRecordingCapacity, 0.0f);
  std::vector<float> right(kRecordingCapacity, 0.0f);
  {
    ScopedClaim claim(recording_claim_);
    recording_left.swap(left);
    recording_right.swap(right);
    recording_position.store(0, kRelaxed);
  }
  recording.store(true, std::memory_order_release);
}

void RealtimeRunner::stop_recording() { recording.store(false, std::memory_order_release); }

void RealtimeRunner::clear_recording() {
  std::lock_guard<std::mutex> lock(recording_mutex_);
  ScopedClaim claim(recording_claim_);
  recording_position.store(0, kRelaxed);
}

bool RealtimeRunner::get_recorded_audio(float* left, float* right, std::uint64_t start, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(recording_mutex_);
  const std::uint64_t recorded = recording_position.load(std::memory_order_acquire);
  if (start > recorded || count > recorded - start) return false;
  std::copy_n(recording_left.begin() + static_cast<std::ptrdiff_t>(start), count, left);
  std::copy_n(recording_right.begin() + static_cast<std::ptrdiff_t>(start), count, right);
  return true;
}

std::vector<float> RealtimeRunner::get_waveform_peaks(int buckets) {
  if (buckets < 0) throw std::length_error("get_waveform_peaks: negative bucket count");
  std::lock_guard<std::mutex> lock(recording_mutex_);
  std::vector<float> peaks(static_cast<std::size_t>(buckets), 0.0f);
  const std::uint64_t recorded = recording_position.load(std::memory_order_acquire);
  if (buckets == 0 || recorded == 0) return peaks;
  const std::uint64_t count = static_cast<std::uint64_t>(buckets);
  const std::uint64_t size = recorded < count ? 1 : recorded / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t end = std::min(size * (i + 1), recorded);
    float peak = 0.0f;
    for (std::uint64_t p = size * i; p < end; ++p) {
      peak = std::max({peak, std::fabs(recording_left[p]), std::fabs(recording_right[p])});
    }
    peaks[i] = peak;
  }
  return peaks;
}

}  // namespace ilvarort::core
