/*
 * Implements the public engine as thin forwards to Impl, which holds all state. The settings are
 * relaxed atomic stores and loads that the frame code reads once per frame, and the note calls go
 * straight to the note tracker. Impl's destructor runs unload first, and the log list is a bounded
 * deque that get_logs drains.
 */
#include "engine/mlx_engine.h"

#include <sentencepiece_processor.h>

#include <iostream>
#include <iterator>

#include "engine/mlx_engine_impl.h"

namespace ilvarort::core {

namespace detail {

// std::endl flushes, so each line appears at once.
void PrintLine(const std::string& line) { std::cout << line << std::endl; }

void PrintErrorLine(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace detail

// A new engine starts with the 12 default piano style tokens and its own note tracker.
MLXEngine::Impl::Impl()
    : note_tracker(std::make_unique<MidiNoteTracker>()),
      vesmer_tokens(kDefaultVesmerTokensPiano.begin(), kDefaultVesmerTokensPiano.end()) {}

// unload stops and joins the prompt worker before any member goes away.
MLXEngine::Impl::~Impl() { unload(); }

void MLXEngine::Impl::add_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  // At kMaxLogLines the oldest line is dropped first, so the list never holds more than 1024
  // lines.
  if (logs.size() == kMaxLogLines) logs.pop_front();
  logs.push_back(line);
}

std::vector<std::string> MLXEngine::Impl::get_logs() {
  std::lock_guard<std::mutex> lock(log_mutex);
  // Lines are moved out oldest first and the list is cleared, so each line is returned once.
  std::vector<std::string> lines(std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  logs.clear();
  return lines;
}

// A moved-from engine has a null impl_, so it may only be destroyed or assigned to.
MLXEngine::MLXEngine() : impl_(std::make_unique<Impl>()) {}
MLXEngine::~MLXEngine() = default;
MLXEngine::MLXEngine(MLXEngine&& other) noexcept = default;
MLXEngine& MLXEngine::operator=(MLXEngine&& other) noexcept = default;

bool MLXEngine::init_assets(const char* dir, const char* sub) { return impl_->init_assets(dir, sub); }

bool MLXEngine::load_model(const std::string& path) { return impl_->load_model(path); }
void MLXEngine::unload() { impl_->unload(); }
void MLXEngine::reset_state() { impl_->reset_state(); }
bool MLXEngine::save_state(const std::string& path) { return impl_->save_state(path); }
bool MLXEngine::save_state(const std::shared_ptr<mlx::core::io::Writer>& out) { return impl_->save_state(out); }
bool MLXEngine::load_state(const std::string& path) { return impl_->load_state(path); }
void MLXEngine::reset_to_factory() { impl_->reset_to_factory(); }
// Loaded means the model function was imported; generate_frame also needs the compiled model and
// the ready flag.
bool MLXEngine::is_loaded() const { return impl_->model_fn.has_value(); }

bool MLXEngine::generate_frame(float* left, float* right, std::int32_t* tokens_out) {
  return impl_->generate_frame(left, right, tokens_out);
}

std::pair<float, float> MLXEngine::last_metrics() const {
  std::lock_guard<std::mutex> lock(impl_->metrics_mutex);
  return {impl_->transformer_ms, impl_->total_ms};
}

// One prompt with weight 1.0.
void MLXEngine::set_text_prompt(const std::string& text) { impl_->set_text_prompts({text}, {1.0f}); }

void MLXEngine::set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights) {
  impl_->set_text_prompts(texts, weights);
}

void MLXEngine::set_vesmer_tokens_masked() { impl_->set_vesmer_tokens_masked(); }

void MLXEngine::set_audio_embedding(int slot, const float* embedding) { impl_->set_audio_embedding(slot, embedding); }

void MLXEngine::set_audio_prompt_samples(int slot, const std::string& name, const float* samples, std::uint64_t count) {
  impl_->set_audio_prompt_samples(slot, name, samples, count);
}

bool MLXEngine::get_audio_embedding(int slot, float* out) const { return impl_->get_audio_embedding(slot, out); }

std::string MLXEngine::get_cached_text(int slot) const { return impl_->get_cached_text(slot); }

int MLXEngine::get_text_encoder_status() const { return impl_->text_encoder_status.load(detail::kRelaxed); }

int MLXEngine::get_prompt_status(int slot) const {
  // An out-of-range slot reports kStatusIdle instead of reading past the array.
  return detail::IsSlotIndex(slot) ? impl_->prompt_status[slot].load(detail::kRelaxed) : kStatusIdle;
}

int MLXEngine::get_quantizer_status() const { return impl_->quantizer_status.load(detail::kRelaxed); }
int MLXEngine::get_active_prompt_count() const { return impl_->active_prompt_count.load(detail::kRelaxed); }
int MLXEngine::get_rvq_depth() const { return kRvqDepth; }

int MLXEngine::reblend_vesmer_tokens(const float* weights, int weight_count, const float* pca_coefficients,
                                     int coefficient_count) {
  return impl_->reblend_vesmer_tokens(weights, weight_count, pca_coefficients, coefficient_count);
}

bool MLXEngine::load_pca_data(const float* mean, const float* components, int count) {
  return impl_->load_pca_data(mean, components, count);
}

bool MLXEngine::load_pca_file(const std::string& path) { return impl_->load_pca_file(path); }
bool MLXEngine::is_pca_loaded() const { return impl_->pca_loaded.load(detail::kRelaxed); }
int MLXEngine::pca_component_count() const { return impl_->pca_count.load(detail::kRelaxed); }

// The centroid map changes under the prompt mutex, so its size is read there too.
int MLXEngine::pca_centroid_count() const {
  std::lock_guard<std::mutex> lock(impl_->prompt_mutex);
  return static_cast<int>(impl_->named_centroids.size());
}

void MLXEngine::add_log(const std::string& line) { impl_->add_log(line); }
std::vector<std::string> MLXEngine::get_logs() { return impl_->get_logs(); }

// Values are stored unchanged. WriteSettingInputs reads temperature, top_k and the three guidance
// scales once per frame, and populate_condition_tokens reads unmask_width, onset_mode and
// drumless.
void MLXEngine::set_temperature(float value) { impl_->temperature.store(value, detail::kRelaxed); }
float MLXEngine::get_temperature() const { return impl_->temperature.load(detail::kRelaxed); }
void MLXEngine::set_top_k(int value) { impl_->top_k.store(value, detail::kRelaxed); }
int MLXEngine::get_top_k() const { return impl_->top_k.load(detail::kRelaxed); }
void MLXEngine::set_cfg_vesmer(float value) { impl_->cfg_vesmer.store(value, detail::kRelaxed); }
float MLXEngine::get_cfg_vesmer() const { return impl_->cfg_vesmer.load(detail::kRelaxed); }
void MLXEngine::set_cfg_notes(float value) { impl_->cfg_notes.store(value, detail::kRelaxed); }
float MLXEngine::get_cfg_notes() const { return impl_->cfg_notes.load(detail::kRelaxed); }
void MLXEngine::set_cfg_drums(float value) { impl_->cfg_drums.store(value, detail::kRelaxed); }
float MLXEngine::get_cfg_drums() const { return impl_->cfg_drums.load(detail::kRelaxed); }
void MLXEngine::set_unmask_width(int value) { impl_->unmask_width.store(value, detail::kRelaxed); }
int MLXEngine::get_unmask_width() const { return impl_->unmask_width.load(detail::kRelaxed); }
void MLXEngine::set_onset_mode(int value) { impl_->onset_mode.store(value, detail::kRelaxed); }
int MLXEngine::get_onset_mode() const { return impl_->onset_mode.load(detail::kRelaxed); }
void MLXEngine::set_drumless(bool value) { impl_->drumless.store(value, detail::kRelaxed); }
bool MLXEngine::get_drumless() const { return impl_->drumless.load(detail::kRelaxed); }
void MLXEngine::set_seed_rotation(int value) { impl_->seed_rotation.store(value, detail::kRelaxed); }
int MLXEngine::get_seed_rotation() const { return impl_->seed_rotation.load(detail::kRelaxed); }

// The tracker ignores notes outside 0 to 131. The event is seen at the next frame's evaluation.
void MLXEngine::set_note_on(int note) { impl_->note_tracker->noteOn(note); }
void MLXEngine::set_note_off(int note) { impl_->note_tracker->noteOff(note); }

}  // namespace ilvarort::core
