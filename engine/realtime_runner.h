#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_constants.h"
#include "engine/mlx_engine.h"
#include "engine/runner_metrics.h"
#include "engine/sample_ring_buffer.h"

namespace ilvarort::core {

// Sits between the engine and the audio output: an inference thread generates
// stereo frames into two sample rings, which the audio thread drains through
// read_audio_stereo without ever blocking. The session writes the control
// fields directly; the control operations are serialised by control_mutex.
// Its rings need 64-byte alignment, which new and make_unique honour.
class alignas(64) RealtimeRunner {
 public:
  using ProgressCallback = MLXEngine::ProgressCallback;

  static constexpr std::uint64_t kMaxBufferFrames = SampleRingBuffer::kStorageSamples;
  static constexpr std::uint64_t kRecordingCapacity = 14400000;  // 300 s per channel
  static constexpr std::int32_t kCommandNone = 0;
  static constexpr std::int32_t kCommandResetWithDrain = 1;

  RealtimeRunner();
  ~RealtimeRunner();
  RealtimeRunner(const RealtimeRunner&) = delete;
  RealtimeRunner& operator=(const RealtimeRunner&) = delete;

  // Thread machinery (realtime_runner.cpp); the *_locked ones expect
  // control_mutex held.
  bool start_locked(bool keep_state);
  void stop_locked();
  bool prime_stereo_buffer();
  void inference_loop();
  void apply_buffer_size_request();
  std::uint64_t stereo_free_space() const;
  bool write_stereo_frame();
  bool synchronize_audio_drain();

  // Audio thread (runner_audio_read.cpp): never locks, allocates or waits
  // unless `wait` is set.
  bool read_audio_stereo(float* left, float* right, std::uint64_t count, bool wait);

  // From any thread (runner_controls.cpp).
  void set_note_on(int note);
  void set_note_off(int note);
  void set_audio_embedding(int slot, const float* embedding);
  void set_audio_prompt(int slot, const std::string& text);
  RunnerMetrics get_metrics() const;

  // Recording of the shaped output (runner_recording.cpp).
  void start_recording();
  void stop_recording();
  void clear_recording();
  bool get_recorded_audio(float* left, float* right, std::uint64_t start, std::uint64_t count);
  std::vector<float> get_waveform_peaks(int buckets);

  // Control operations, each under control_mutex (runner_controls.cpp).
  bool load_model(const std::string& path);
  bool load_vesmer_model(const char* directory, const char* subdirectory);
  bool start();
  void stop();
  void unload();
  bool load_prefill_model(const std::string& path, const std::string& second_path);
  bool prefill_state(const float* samples, std::int32_t frames, const ProgressCallback& progress);
  bool prefill_silence(std::int32_t frames, const ProgressCallback& progress);
  void reset();
  void reset_to_factory();
  bool save_state(const std::string& path);
  // Saves through a stream the caller opened; written_path reads the same
  // file back as the new checkpoint, only when every write succeeded.
  bool save_state(const std::shared_ptr<mlx::core::io::Writer>& out, const std::string& written_path);
  bool load_state(const std::string& path);

  MLXEngine engine;
  float frame_left[kFrameSamples] = {};
  float frame_right[kFrameSamples] = {};
  std::vector<float> recording_left;
  std::vector<float> recording_right;
  std::atomic<bool> recording{false};
  std::atomic<std::uint64_t> recording_position{0};
  SampleRingBuffer ring_left;
  SampleRingBuffer ring_right;
  std::atomic<std::uint64_t> requested_buffer_frames{SampleRingBuffer::kDefaultCapacity};
  std::atomic<std::uint64_t> drain_request{0};
  std::atomic<std::uint64_t> drain_ack{0};
  std::atomic<float> volume_db{0.0f};
  std::atomic<bool> muted{false};
  float smoothed_gain = 1.0f;  // audio thread only
  std::atomic<bool> midi_gate_enabled{false};
  std::array<std::atomic<bool>, 128> held_notes{};
  std::atomic<std::int32_t> held_note_count{0};
  std::atomic<float> fade_gain{1.0f};
  const float fade_rate = 0.0023956298828125f;
  std::atomic<float> gate_level{0.0f};
  const float gate_attack = 0.0023956298828125f;
  const float gate_release = 0.0000959634781f;
  std::atomic<float> last_frame_ms{0.0f};
  std::atomic<std::uint64_t> underrun_count{0};
  std::atomic<bool> running{false};
  std::atomic<bool> failed{false};
  std::thread inference_thread;
  std::mutex control_mutex;
  std::array<std::atomic<float>, kPromptSlotCount> blend_weights{};
  std::atomic<std::int32_t> blend_version{0};
  std::atomic<std::int32_t> applied_blend_version{0};  // written by the generating thread
  std::atomic<bool> paused{false};
  std::atomic<std::int32_t> pending_command{kCommandNone};

 private:
  enum class TurnResult { Continue, Stopped, Failed };

  TurnResult inference_turn();
  void reset_ring_positions();
  void drain_rings_for_consumer(std::uint64_t request);
  void copy_to_recording(const float* left, const float* right, std::uint64_t count);
  // The engine re-blends with the published weights and no PCA offsets;
  // true when it took them.
  bool reblend_published_weights();
  bool try_reblend();
  // Runs act with the inference thread stopped and restarts the thread after
  // it when it was running, with keep_state as start_locked takes it.
  template <typename Act>
  auto while_stopped_locked(bool keep_state, const Act& act);
  template <typename Save>
  bool save_state_locked(const Save& save, const std::string& written_path);

  // Who may move the read positions: the audio thread while it reads, or a
  // thread resetting or draining the rings for it. The audio thread only
  // tries; the others wait for a read in progress to end.
  std::atomic<std::uint32_t> consumer_claim_{0};
  // The same between the audio thread's recording copy and whoever replaces
  // the recording buffers or moves the position back.
  std::atomic<std::uint32_t> recording_claim_{0};
  // Serialises the recording operations among themselves.
  std::mutex recording_mutex_;
};

// A reset with fade: the command, then the fade level, two stores without a
// lock. The inference thread drains the rings, returns the model to its
// checkpoint and re-primes; the render path fades back in.
inline void RequestResetWithFade(RealtimeRunner& runner) {
  runner.pending_command.store(RealtimeRunner::kCommandResetWithDrain);
  runner.fade_gain.store(0.0f);
}

}  // namespace ilvarort::core
