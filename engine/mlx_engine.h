#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mlx::core::io {
class Writer;
}

namespace ilvarort::core {

// The generation engine: the exported model with its state, the sampling and
// guidance settings, note conditioning, the prompt slots with their worker
// thread and style-encoder models, the log list and the last frame's timing.
class MLXEngine {
 public:
  struct Impl;

  MLXEngine();
  ~MLXEngine();
  MLXEngine(const MLXEngine&) = delete;
  MLXEngine& operator=(const MLXEngine&) = delete;
  MLXEngine(MLXEngine&& other) noexcept;
  MLXEngine& operator=(MLXEngine&& other) noexcept;

  // Style-encoder assets under dir + "/" + sub.
  bool init_assets(const char* dir, const char* sub);

  // Model and state.
  bool load_model(const std::string& path);
  void unload();
  void reset_state();
  bool save_state(const std::string& path);
  // Writes the state through a stream the caller opened, so no path is
  // looked up again at write time; false when any write through it failed.
  bool save_state(const std::shared_ptr<mlx::core::io::Writer>& out);
  bool load_state(const std::string& path);
  void reset_to_factory();
  bool is_loaded() const;

  // One frame of kFrameSamples per channel; tokens_out, when given, gets the
  // 12 codes the model chose.
  bool generate_frame(float* left, float* right, std::int32_t* tokens_out = nullptr);
  // transformer_ms and total_ms of the last frame.
  std::pair<float, float> last_metrics() const;

  // Prompts.
  void set_text_prompt(const std::string& text);
  void set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights);
  void set_vesmer_tokens_masked();
  void set_audio_embedding(int slot, const float* embedding);
  void set_audio_prompt_samples(int slot, const std::string& name, const float* samples, std::uint64_t count);
  bool get_audio_embedding(int slot, float* out) const;
  std::string get_cached_text(int slot) const;
  int get_text_encoder_status() const;
  int get_prompt_status(int slot) const;
  int get_quantizer_status() const;
  int get_active_prompt_count() const;
  int get_rvq_depth() const;
  int reblend_vesmer_tokens(const float* weights, int weight_count, const float* pca_coefficients,
                            int coefficient_count);

  // PCA data.
  bool load_pca_data(const float* mean, const float* components, int count);
  bool load_pca_file(const std::string& path);
  bool is_pca_loaded() const;
  int pca_component_count() const;
  int pca_centroid_count() const;

  // Log list.
  void add_log(const std::string& line);
  std::vector<std::string> get_logs();

  // Settings: stored unchanged, read once per frame.
  void set_temperature(float value);
  float get_temperature() const;
  void set_top_k(int value);
  int get_top_k() const;
  void set_cfg_vesmer(float value);
  float get_cfg_vesmer() const;
  void set_cfg_notes(float value);
  float get_cfg_notes() const;
  void set_cfg_drums(float value);
  float get_cfg_drums() const;
  void set_unmask_width(int value);
  int get_unmask_width() const;
  void set_onset_mode(int value);
  int get_onset_mode() const;
  void set_drumless(bool value);
  bool get_drumless() const;
  void set_seed_rotation(int value);
  int get_seed_rotation() const;

  // Prefill (prefill.cpp). A progress callback gets bare lines; it may be empty.
  using ProgressCallback = std::function<void(const std::string&)>;
  bool load_prefill_model(const std::string& path, const std::string& second_path);
  bool prefill_state(const float* samples, std::int32_t frames, std::int32_t trim_front_frames,
                     std::int32_t trim_back_frames, const ProgressCallback& progress, std::vector<float>* left_out,
                     std::vector<float>* right_out, bool mask_style);
  bool prefill_state_from_tokens(const std::int32_t* codes, std::int32_t num_frames, const ProgressCallback& progress,
                                 std::vector<float>* left_out, std::vector<float>* right_out, bool mask_style);
  bool prefill_silence(std::int32_t duration_frames, bool reset_first, const ProgressCallback& progress,
                       std::vector<float>* left_out, std::vector<float>* right_out);

  // Notes, from any thread.
  void set_note_on(int note);
  void set_note_off(int note);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ilvarort::core
