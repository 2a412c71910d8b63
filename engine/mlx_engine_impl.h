/*
 * Declares the engine's shared state and its methods, grouped by the source file that implements
 * each group. Frame generation reads the model members, the setting atomics and the note tracker,
 * while the prompt and style groups work on the slot, token and PCA members. Three mutexes guard
 * separate data: prompt_mutex the style tokens and centroid map, log_mutex the log list, and
 * metrics_mutex the last frame's timings. Status and count fields are atomics read without a lock.
 */
#pragma once

#include <mlx/mlx.h>
#include <tensorflow/lite/c/c_api.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_constants.h"
#include "engine/midi_note_tracker.h"
#include "engine/mlx_engine.h"
#include "engine/relaxed_order.h"

namespace sentencepiece {
// A forward declaration is enough for the unique_ptr member here. The type must be complete where
// Impl's destructor is defined, and mlx_engine.cpp, which defines it, includes the full header.
class SentencePieceProcessor;
}

namespace ilvarort::core {

// One TensorFlow Lite model; it counts as loaded exactly when the interpreter exists.
struct StyleModel {
  // The three handles are kept together; loaded() checks only the interpreter.
  TfLiteModel* model = nullptr;
  TfLiteInterpreterOptions* options = nullptr;
  TfLiteInterpreter* interpreter = nullptr;

  bool loaded() const { return interpreter != nullptr; }
};

using ArrayList = std::vector<mlx::core::array>;
using Embedding = std::array<float, kEmbeddingSize>;

struct MLXEngine::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Model and state (model_state.cpp).
  bool load_model(const std::string& path);
  void reset_state();
  void reset_to_factory();
  bool save_state(const std::string& path);
  bool save_state(const std::shared_ptr<mlx::core::io::Writer>& out);
  bool load_state(const std::string& path);
  void unload();

  // Frames (frame_generation.cpp).
  bool generate_frame(float* left, float* right, std::int32_t* tokens_out);
  void populate_condition_tokens(std::int32_t* tokens);

  // Assets (style_assets.cpp).
  bool init_assets(const char* dir, const char* sub);
  void release_style_models();
  void release_tokenizer();

  // Prompt slots and the worker (prompt_worker.cpp).
  void set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights);
  void set_audio_prompt_samples(int slot, const std::string& name, const float* samples, std::uint64_t count);
  void set_audio_embedding(int slot, const float* embedding);
  bool get_audio_embedding(int slot, float* out);
  std::string get_cached_text(int slot);
  void start_inference_thread_if_needed();
  void stop_inference_thread();
  void worker_loop();
  void add_log(const std::string& line);
  std::vector<std::string> get_logs();

  // Style tokens of a request (style_tokens.cpp) and the re-blend (style_blend.cpp).
  void fetch_vesmer_tokens(const std::vector<std::string>& prompts, const std::vector<float>& weights,
                           std::uint64_t request_id);
  int reblend_vesmer_tokens(const float* weights, int weight_count, const float* pca_coefficients,
                            int coefficient_count);
  void set_vesmer_tokens_masked();

  // The style models' runs (style_model_runs.cpp).
  bool encode_single_prompt(const std::string& text, float* out);
  bool apply_mapper(float* embedding);
  int encode_audio_prompt(const std::vector<float>& samples, float* out);
  bool quantize_embedding(const float* embedding, std::vector<std::int32_t>& tokens);

  // PCA data (style_pca.cpp).
  bool load_pca_data(const float* mean, const float* components, int count);
  bool load_pca_file(const std::string& path);

  // Prefill (prefill.cpp).
  bool load_prefill_model(const std::string& path);
  bool prefill_state(const float* samples, std::int32_t frames, std::int32_t trim_front_frames,
                     std::int32_t trim_back_frames, const MLXEngine::ProgressCallback& progress,
                     std::vector<float>* left_out, std::vector<float>* right_out, bool mask_style);
  bool prefill_state_from_tokens(const std::int32_t* codes, std::int32_t num_frames,
                                 const MLXEngine::ProgressCallback& progress, std::vector<float>* left_out,
                                 std::vector<float>* right_out, bool mask_style);
  bool prefill_silence(std::int32_t duration_frames, bool reset_first, const MLXEngine::ProgressCallback& progress,
                       std::vector<float>* left_out, std::vector<float>* right_out);
  bool prefill_with_token_array(const mlx::core::array& tokens, const MLXEngine::ProgressCallback& progress,
                                std::vector<float>* left_out, std::vector<float>* right_out, bool mask_style);
  bool ensure_silent_tokens(std::vector<std::int32_t>& codes_out, const MLXEngine::ProgressCallback& progress);

  std::optional<mlx::core::ImportedFunction> model_fn;
  std::optional<mlx::core::ImportedFunction> prefill_encoder;
  std::string model_path;
  // Called with persistent_args. It returns the audio output, then the state outputs from
  // kFirstStateOutput, one per current_state array.
  std::function<ArrayList(const ArrayList&)> compiled_model;
  // The state fed back as model inputs at each frame; generate_frame replaces it with the state
  // outputs.
  ArrayList current_state;
  ArrayList checkpoint;
  ArrayList factory_state;
  // The model's inputs: condition, guidance-free conditions and setting scalars before
  // kFirstStateInput, and state arrays after it. generate_frame writes the fixed inputs in place
  // each frame.
  ArrayList persistent_args;
  // generate_frame returns false while this is false.
  bool ready = false;
  // Index of the state output that holds the last frame's codes. -1, or any index past the state
  // count, means no codes are returned.
  std::int32_t previous_frame_slot = -1;
  std::array<std::int32_t, kRvqDepth> silent_tokens{};
  bool silent_tokens_valid = false;

  // Settings: one thread writes, the inference thread reads once per frame.
  std::atomic<float> temperature{1.0f};
  std::atomic<std::int32_t> seed_rotation{0};
  std::atomic<std::int32_t> top_k{100};
  std::atomic<float> cfg_vesmer{3.0f};
  std::atomic<float> cfg_notes{5.0f};
  std::atomic<float> cfg_drums{1.0f};
  // 0, or any negative value, unmasks only the sounding notes; 127 or more gives every note its
  // token.
  std::atomic<std::int32_t> unmask_width{0};
  // Created in the constructor; the note calls and populate_condition_tokens use it without a null
  // check.
  std::unique_ptr<MidiNoteTracker> note_tracker;
  std::atomic<bool> drumless{false};
  // 1 gives separate held and onset tokens; any other value gives offset 3 for every sounding
  // note.
  std::atomic<std::int32_t> onset_mode{0};
  std::int32_t seed_tensor_index = -1;

  // Held while a frame copies vesmer_tokens and while named_centroids is sized.
  std::mutex prompt_mutex;
  std::atomic<bool> worker_busy{false};
  std::atomic<std::int32_t> text_encoder_status{kStatusIdle};
  // Zero-initialised, so every slot starts at kStatusIdle.
  std::array<std::atomic<std::int32_t>, kPromptSlotCount> prompt_status{};
  std::atomic<std::int32_t> quantizer_status{kStatusIdle};
  // Starts as the 12 default piano tokens. A frame copies at most 12 of them, and any missing ones
  // become 0.
  std::vector<std::int32_t> vesmer_tokens;

  bool pending_request = false;
  std::vector<std::string> pending_prompts;
  std::vector<float> pending_weights;
  std::uint64_t request_counter = 0;
  std::uint64_t pending_request_id = 0;
  std::condition_variable worker_cv;
  std::thread worker_thread;
  bool stop_worker = false;

  std::mutex log_mutex;
  std::deque<std::string> logs;  // the newest kMaxLogLines lines

  std::array<Embedding, kPromptSlotCount> slot_embeddings{};
  std::array<std::string, kPromptSlotCount> slot_texts;
  std::array<bool, kPromptSlotCount> slot_active{};
  std::array<bool, kPromptSlotCount> slot_is_audio{};
  std::array<std::vector<float>, kPromptSlotCount> slot_audio_samples;
  // get_active_prompt_count reads this without a lock.
  std::atomic<std::int32_t> active_prompt_count{0};

  StyleModel text_encoder;
  StyleModel quantizer;
  StyleModel mapper;
  StyleModel audio_preprocessor;
  StyleModel music_encoder;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer;

  std::map<std::string, std::vector<float>> embedding_cache;
  std::array<Embedding, kPromptSlotCount> pca_components{};
  std::map<std::string, std::vector<float>> named_centroids;
  std::atomic<std::int32_t> pca_count{0};
  std::atomic<bool> pca_loaded{false};
  std::array<float, kPromptSlotCount> pca_coefficients{};

  // Mutable so that the const last_metrics can lock it.
  mutable std::mutex metrics_mutex;
  // generate_frame sets both to the same elapsed time.
  float transformer_ms = 0.0f;
  float total_ms = 0.0f;
};

namespace detail {

// Slot indexes are tested as unsigned, so negative ones are refused too.
inline bool IsSlotIndex(int slot) { return static_cast<unsigned>(slot) < kPromptSlotCount; }

// The state file beside a model function: "x.mlxfn" pairs with "x_state.safetensors".
std::string StatePathForModel(const std::string& model_path);

// An array's shape as "[d0, d1, ...]".
std::string ShapeText(const mlx::core::array& a);

// The previous-frame slot's shape: [1, S, 1, 12] (one slice per guidance
// branch) or [1, 1, 12].
bool IsPreviousFrameShape(const mlx::core::array& a);

// A note's offset from token 7 for this frame's state.
std::int32_t calculate_token(NoteState state, std::int32_t onset_mode);

// Prints a line to standard output or standard error, ended and flushed.
void PrintLine(const std::string& line);
void PrintErrorLine(const std::string& line);

}  // namespace detail

}  // namespace ilvarort::core
