#include "engine/realtime_runner.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "engine/output_shaping.h"
#include "platform/core/autorelease_pool.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kFrame = kFrameSamples;
constexpr int kPrimingFrames = 3;
constexpr float kGainInput = 0.00208115578f;

constexpr auto kPausedSleep = std::chrono::milliseconds(10);
constexpr auto kDrainSleep = std::chrono::microseconds(50);
constexpr auto kDrainBound = std::chrono::seconds(1);
constexpr auto kKeepAliveSleep = std::chrono::microseconds(200);
constexpr auto kWaitReadSleep = std::chrono::microseconds(100);

constexpr std::uint32_t kClaimFree = 0;
constexpr std::uint32_t kClaimHeld = 1;

// Held for one bounded stretch of work. The audio thread only tries to take
// it; every other holder waits, since the audio thread never holds it long.
class ScopedClaim {
 public:
  explicit ScopedClaim(std::atomic<std::uint32_t>& claim) : claim_(claim), held_(true) {
    while (!take()) std::this_thread::yield();
  }
  ScopedClaim(std::atomic<std::uint32_t>& claim, std::try_to_lock_t) : claim_(claim), held_(take()) {}
  ~ScopedClaim() {
    if (held_) claim_.store(kClaimFree, std::memory_order_release);
  }
  ScopedClaim(const ScopedClaim&) = delete;
  ScopedClaim& operator=(const ScopedClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool take() {
    std::uint32_t expected = kClaimFree;
    return claim_.compare_exchange_strong(expected, kClaimHeld, std::memory_order_acquire, kRelaxed);
  }

  std::atomic<std::uint32_t>& claim_;
  bool held_;
};

void FillSilence(float* left, float* right, std::uint64_t count) {
  std::fill_n(left, count, 0.0f);
  std::fill_n(right, count, 0.0f);
}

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
  std::vector<float>().swap(recording_left);
  std::vector<float>().swap(recording_right);
}

// ---- Thread machinery ----

bool RealtimeRunner::start_locked(bool keep_state) {
  stop_locked();
  failed.store(false, kRelaxed);
  if (!engine.is_loaded()) return false;
  try {
    if (!keep_state) engine.reset_state();
    std::array<float, kPromptSlotCount> weights;
    for (int i = 0; i < kPromptSlotCount; ++i) weights[i] = blend_weights[i].load(kRelaxed);
    const std::array<float, kPromptSlotCount> pca{};
    if (engine.reblend_vesmer_tokens(weights.data(), kPromptSlotCount, pca.data(), kPromptSlotCount)) {
      applied_blend_version.store(blend_version.load(std::memory_order_acquire), kRelaxed);
    }
    apply_buffer_size_request();
    reset_ring_positions();
    if (!prime_stereo_buffer()) {
      failed.store(true, kRelaxed);
      return false;
    }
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
  if (inference_thread.joinable()) inference_thread.join();
}

bool RealtimeRunner::prime_stereo_buffer() {
  for (int frame = 0; frame < kPrimingFrames; ++frame) {
    if (stereo_free_space() < kFrame) return true;
    [[maybe_unused]] ScopedAutoreleasePool pool;
    if (!engine.generate_frame(frame_left, frame_right)) return false;
    if (!write_stereo_frame()) return false;
  }
  return true;
}

void RealtimeRunner::apply_buffer_size_request() {
  const std::uint64_t requested = std::min(requested_buffer_frames.load(std::memory_order_acquire), kMaxBufferFrames);
  ring_left.set_capacity(requested);
  ring_right.set_capacity(requested);
}

std::uint64_t RealtimeRunner::stereo_free_space() const {
  return std::min(ring_left.free_space(), ring_right.free_space());
}

bool RealtimeRunner::write_stereo_frame() {
  if (stereo_free_space() < kFrame) return false;
  detail::SilenceNonFinite(frame_left, kFrame);
  detail::SilenceNonFinite(frame_right, kFrame);
  return ring_left.write(frame_left, kFrame) && ring_right.write(frame_right, kFrame);
}

bool RealtimeRunner::synchronize_audio_drain() {
  const std::uint64_t request = drain_request.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  while (running.load(kRelaxed) && drain_ack.load(std::memory_order_acquire) < request) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // No audio callback answered: drain on its behalf, so a stopped
      // output never holds a reset.
      ScopedClaim claim(consumer_claim_);
      if (drain_ack.load(kRelaxed) < request) drain_rings_for_consumer(request);
      break;
    }
    std::this_thread::sleep_for(kDrainSleep);
  }
  return running.load(kRelaxed);
}

bool RealtimeRunner::try_reblend() {
  const std::int32_t version = blend_version.load(std::memory_order_acquire);
  if (version == applied_blend_version.load(kRelaxed)) return false;
  std::array<float, kPromptSlotCount> weights;
  for (int i = 0; i < kPromptSlotCount; ++i) weights[i] = blend_weights[i].load(kRelaxed);
  const std::array<float, kPromptSlotCount> pca{};
  if (!engine.reblend_vesmer_tokens(weights.data(), kPromptSlotCount, pca.data(), kPromptSlotCount)) {
    return false;
  }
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
  if (pending_command.exchange(kCommandNone, std::memory_order_acq_rel) == kCommandResetWithDrain) {
    if (!synchronize_audio_drain()) return TurnResult::Stopped;
    engine.reset_state();
    return prime_stereo_buffer() ? TurnResult::Continue : TurnResult::Failed;
  }
  try_reblend();

  const auto started = std::chrono::steady_clock::now();
  const bool generated = engine.generate_frame(frame_left, frame_right);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  last_frame_ms.store(static_cast<float>(elapsed.count()) / 1000000.0f, kRelaxed);
  if (!generated) return TurnResult::Failed;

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
    ring->read_pos.store(ring->write_pos.load(std::memory_order_acquire), std::memory_order_release);
  }
  drain_ack.store(request, std::memory_order_release);
}

// ---- Audio thread ----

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

// ---- Notes, prompts, metrics ----

void RealtimeRunner::set_note_on(int note) {
  engine.set_note_on(note);
  if (static_cast<unsigned>(note) < held_notes.size() && !held_notes[note].exchange(true)) {
    held_note_count.fetch_add(1);
  }
}

void RealtimeRunner::set_note_off(int note) {
  engine.set_note_off(note);
  if (static_cast<unsigned>(note) < held_notes.size() && held_notes[note].exchange(false)) {
    held_note_count.fetch_sub(1);
  }
}

void RealtimeRunner::set_audio_embedding(int slot, const float* embedding) {
  engine.set_audio_embedding(slot, embedding);
}

void RealtimeRunner::set_audio_prompt(int slot, const std::string& text) {
  if (text.empty()) {
    engine.set_audio_embedding(slot, nullptr);
    return;
  }
  std::array<float, kEmbeddingSize> placeholder;
  for (int i = 0; i < kEmbeddingSize; ++i) placeholder[i] = static_cast<float>(i % 10) * 0.1f;
  engine.set_audio_embedding(slot, placeholder.data());
}

RunnerMetrics RealtimeRunner::get_metrics() const {
  const auto [transformer_ms, total_ms] = engine.last_metrics();
  const float frame_ms = last_frame_ms.load(kRelaxed);
  RunnerMetrics metrics;
  metrics.transformerMs = transformer_ms;
  metrics.totalMs = frame_ms > 0.0f ? frame_ms : total_ms;
  metrics.bufferAvailable = ring_left.available();
  metrics.bufferCapacity = requested_buffer_frames.load(std::memory_order_acquire);
  metrics.droppedFrames = underrun_count.load(kRelaxed);
  return metrics;
}

// ---- Recording ----
// The audio thread writes only at and after recording_position and publishes
// the position after the samples, so readers below it never meet its writes;
// the buffers change only under recording_claim_, which it merely tries.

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

// ---- Control operations ----

bool RealtimeRunner::load_model(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
  if (!engine.load_model(path)) return false;
  return start_locked(false);
}

bool RealtimeRunner::load_vesmer_model(const char* directory, const char* subdirectory) {
  bool was_running = false;
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    was_running = running.load(kRelaxed);
    if (was_running) stop_locked();
  }
  if (!engine.init_assets(directory, subdirectory)) return false;
  if (was_running) {
    std::lock_guard<std::mutex> lock(control_mutex);
    start_locked(false);
  }
  return true;
}

bool RealtimeRunner::start() {
  std::lock_guard<std::mutex> lock(control_mutex);
  return start_locked(false);
}

void RealtimeRunner::stop() {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
}

void RealtimeRunner::unload() {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
  engine.unload();
}

bool RealtimeRunner::load_prefill_model(const std::string& path, const std::string& second_path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  return engine.load_prefill_model(path, second_path);
}

bool RealtimeRunner::prefill_state(const float* samples, std::int32_t frames, const ProgressCallback& progress) {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
  if (!engine.prefill_state(samples, frames, 25, 25, progress, nullptr, nullptr, false)) return false;
  return start_locked(true);
}

bool RealtimeRunner::prefill_silence(std::int32_t frames, const ProgressCallback& progress) {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
  if (!engine.prefill_silence(frames, true, progress, nullptr, nullptr)) return false;
  return start_locked(true);
}

template <typename Act>
auto RealtimeRunner::while_stopped_locked(bool keep_state, const Act& act) {
  const bool was_running = running.load(kRelaxed);
  if (was_running) stop_locked();
  if constexpr (std::is_void_v<decltype(act())>) {
    act();
    if (was_running) start_locked(keep_state);
  } else {
    auto result = act();
    if (was_running) start_locked(keep_state);
    return result;
  }
}

void RealtimeRunner::reset() {
  std::lock_guard<std::mutex> lock(control_mutex);
  while_stopped_locked(false, [this] {
    engine.reset_state();
    reset_ring_positions();
  });
}

void RealtimeRunner::reset_to_factory() {
  std::lock_guard<std::mutex> lock(control_mutex);
  while_stopped_locked(false, [this] {
    engine.reset_to_factory();
    reset_ring_positions();
  });
}

template <typename Save>
bool RealtimeRunner::save_state_locked(const Save& save, const std::string& written_path) {
  return while_stopped_locked(true, [&] {
    const bool saved = save();
    // The file just written becomes the checkpoint.
    if (saved) engine.load_state(written_path);
    return saved;
  });
}

bool RealtimeRunner::save_state(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  return save_state_locked([&] { return engine.save_state(path); }, path);
}

bool RealtimeRunner::save_state(const std::shared_ptr<mlx::core::io::Writer>& out, const std::string& written_path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  return save_state_locked([&] { return engine.save_state(out); }, written_path);
}

bool RealtimeRunner::load_state(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  return while_stopped_locked(false, [&] { return engine.load_state(path); });
}

}  // namespace ilvarort::core
