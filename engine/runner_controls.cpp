// The runner's operations for the session's threads: notes, prompts and
// metrics, and the control operations under control_mutex.
#include <type_traits>

#include "engine/realtime_runner.h"
#include "engine/relaxed_order.h"

namespace ilvarort::core {

namespace {

using detail::kRelaxed;

}  // namespace

// The engine gets every note, but held_notes and held_note_count track only notes inside
// held_notes' range. The unsigned cast turns a negative note into a huge index, so it fails the
// same bound test. exchange returns the old flag, so a held note counts once: two note-ons of 60
// and then one note-off leave the count at 0.
void RealtimeRunner::set_note_on(int note) {
  engine.set_note_on(note);
  if (static_cast<unsigned>(note) < held_notes.size() && !held_notes[note].exchange(true)) {
    held_note_count.fetch_add(1);
  }
}

// The count drops only when the flag was set. A note-off for a note never turned on therefore
// leaves held_note_count unchanged and cannot take it below zero.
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
  // An empty text clears the slot by handing the engine a null embedding.
  if (text.empty()) {
    engine.set_audio_embedding(slot, nullptr);
    return;
  }
  std::array<float, kEmbeddingSize> placeholder;
  for (int i = 0; i < kEmbeddingSize; ++i) placeholder[i] = static_cast<float>(i % 10) * 0.1f;
  engine.set_audio_embedding(slot, placeholder.data());
}

// totalMs prefers the runner's own frame time and falls back to the engine's total only while
// last_frame_ms is not positive. bufferAvailable reads the left ring alone.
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

// The runner is stopped before the model changes. A failed load returns with the runner left
// stopped.
bool RealtimeRunner::load_model(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  stop_locked();
  if (!engine.load_model(path)) return false;
  return start_locked(false);
}

// control_mutex is released while the assets load, so other control calls may run in between. Only
// a runner that was running before is restarted, and a failed load leaves it stopped.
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

// Both prefill paths restart with keep_state true, while start and load_model pass false. A failed
// prefill leaves the runner stopped.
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

// reset and reset_to_factory restart with keep_state false. They rewind the rings' positions
// alongside the engine state, inside the stopped stretch.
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

// A runner that was stopped stays stopped, but the engine's load result is still returned.
bool RealtimeRunner::load_state(const std::string& path) {
  std::lock_guard<std::mutex> lock(control_mutex);
  return while_stopped_locked(false, [&] { return engine.load_state(path); });
}

}  // namespace ilvarort::core
