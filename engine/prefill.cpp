// Prefill: runs the model over given token frames so that generation continues
// from that music, and makes the state it ends in the checkpoint.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/array_elements.h"
#include "engine/mlx_engine_impl.h"
#include "engine/model_inputs.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

// Encoder input: 28 s of 48 kHz stereo, 700 model frames.
constexpr std::int32_t kEncoderFrames = 1344000;
// With kEncoderFrames at 1344000 and the 700 frames stated above, this puts kFrameSamples at 1920.
constexpr std::int32_t kEncoderModelFrames = kEncoderFrames / kFrameSamples;
constexpr std::int32_t kSampleRate = 48000;
// One frame of the model's audio output: kFrameSamples left values, then kFrameSamples right.
constexpr std::size_t kFrameAudioValues = 2 * kFrameSamples;

// None sends a line only to the progress callback.
enum class Stream { Out, Err, None };

// A line to a standard stream (when named) and to the progress callback.
void Report(const MLXEngine::ProgressCallback& progress, Stream stream, const std::string& line) {
  if (stream == Stream::Out) detail::PrintLine(line);
  if (stream == Stream::Err) detail::PrintErrorLine(line);
  if (progress) progress(line);
}

std::string SixDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", value);
  return text;
}

// The second dimension, the token frame count; a lower rank is out of range.
int TokenFrames(const mx::array& tokens) {
  if (tokens.ndim() < 2) {
    throw std::out_of_range("token array of rank " + std::to_string(tokens.ndim()) + " has no frame dimension");
  }
  return tokens.shape(1);
}

// Codes of token frame i as the model's vocabulary ids, [1, 1, 12].
mx::array FrameIds(const mx::array& tokens, int i) {
  // Codebook k is shifted by kCodebookSize * k past kFirstCodeId, so with 1024 per codebook, code
  // 5 of codebook 2 becomes 6 + 2048 + 5 = 2059.
  std::vector<std::int32_t> offsets(kRvqDepth);
  for (int k = 0; k < kRvqDepth; ++k) offsets[k] = kFirstCodeId + kCodebookSize * k;
  const mx::array offset_array(offsets.begin(), mx::Shape{1, 1, kRvqDepth}, mx::int32);
  return mx::add(mx::slice(tokens, {0, i, 0}, {1, i + 1, kRvqDepth}), offset_array);
}

// The previous-frame slot keeps its type; a slot of four dimensions gives
// every guidance branch the same frame.
mx::array PreviousFrameValue(const mx::array& slot, const mx::array& ids) {
  // For [1, b, 1, kRvqDepth] the ids are reshaped and broadcast over b; the cast keeps the slot's
  // element type from changing between calls.
  if (slot.ndim() == 4) {
    return mx::astype(mx::broadcast_to(mx::reshape(ids, {1, 1, 1, kRvqDepth}), slot.shape()), slot.dtype());
  }
  return mx::astype(ids, slot.dtype());
}

// The encoder's input: the first usable stereo frames, zeros after them.
mx::array EncoderInput(const float* samples, std::int32_t usable_frames) {
  // Always the full encoder length, with left and right values interleaved: a 10 s clip fills
  // 480000 frames and the rest stays zero. samples is read only when usable_frames is positive,
  // which lets ensure_silent_tokens pass null.
  std::vector<float> buffer(static_cast<std::size_t>(kEncoderFrames) * 2, 0.0f);
  if (usable_frames > 0) {
    std::copy_n(samples, static_cast<std::size_t>(usable_frames) * 2, buffer.begin());
  }
  return mx::array(buffer.begin(), mx::Shape{1, kEncoderFrames, 2}, mx::float32);
}

// First output of the encoder, cut to the first 12 codebooks.
mx::array EncodeTokens(const mx::ImportedFunction& encoder, const mx::array& input) {
  // Outputs after the first are ignored; TokenFrames throws for an output of rank below 2.
  const ArrayList outputs = encoder({input});
  if (outputs.empty()) throw std::out_of_range("the encoder returned no output");
  const mx::array& tokens = outputs[0];
  const int frames = TokenFrames(tokens);
  return mx::slice(tokens, {0, 0, 0}, {1, frames, kRvqDepth});
}

void AppendFrameAudio(const mx::array& output, std::vector<float>& left, std::vector<float>& right) {
  // Read through the strides: the output may be a view (transposed, broadcast).
  const mx::array& audio = output;
  // Other element types add no samples and raise no error.
  if (audio.dtype() != mx::int16 && audio.dtype() != mx::float32) return;
  if (audio.size() < kFrameAudioValues) {
    throw std::out_of_range("model audio output holds " + std::to_string(audio.size()) +
                            " values, fewer than one frame");
  }
  const std::size_t at = left.size();
  left.resize(at + kFrameSamples);
  right.resize(at + kFrameSamples);
  if (audio.dtype() == mx::int16) {
    for (int i = 0; i < kFrameSamples; ++i) {
      // int16 values are scaled by 1/32768, so -32768 maps to -1.0 and 32767 to just under 1.0.
      left[at + i] = static_cast<float>(detail::ElementAt<std::int16_t>(audio, i)) / 32768.0f;
      right[at + i] = static_cast<float>(detail::ElementAt<std::int16_t>(audio, kFrameSamples + i)) / 32768.0f;
    }
  } else {
    detail::CopyElements<float>(audio, 0, kFrameSamples, left.data() + at);
    detail::CopyElements<float>(audio, kFrameSamples, kFrameSamples, right.data() + at);
  }
}

}  // namespace

bool MLXEngine::load_prefill_model(const std::string& path, const std::string& /*second_path*/) {
  // Only the first path is used.
  return impl_->load_prefill_model(path);
}

bool MLXEngine::prefill_state(const float* samples, std::int32_t frames, std::int32_t trim_front_frames,
                              std::int32_t trim_back_frames, const ProgressCallback& progress,
                              std::vector<float>* left_out, std::vector<float>* right_out, bool mask_style) {
  return impl_->prefill_state(samples, frames, trim_front_frames, trim_back_frames, progress, left_out, right_out,
                              mask_style);
}

bool MLXEngine::prefill_state_from_tokens(const std::int32_t* codes, std::int32_t num_frames,
                                          const ProgressCallback& progress, std::vector<float>* left_out,
                                          std::vector<float>* right_out, bool mask_style) {
  return impl_->prefill_state_from_tokens(codes, num_frames, progress, left_out, right_out, mask_style);
}

bool MLXEngine::prefill_silence(std::int32_t duration_frames, bool reset_first, const ProgressCallback& progress,
                                std::vector<float>* left_out, std::vector<float>* right_out) {
  return impl_->prefill_silence(duration_frames, reset_first, progress, left_out, right_out);
}

bool MLXEngine::Impl::load_prefill_model(const std::string& path) {
  const std::string loading = "[MLXEngine] Loading ondrel encoder from: " + path;
  detail::PrintLine(loading);
  add_log(loading);
  try {
    // If the import throws, prefill_encoder keeps what it held before; only std::exception is
    // caught.
    prefill_encoder = mx::import_function(path);
    add_log("[MLXEngine] Successfully loaded ondrel encoder.");
    return true;
  } catch (const std::exception& e) {
    const std::string line = std::string("[MLXEngine] Failed to load prefill models: ") + e.what();
    detail::PrintErrorLine(line);
    add_log(line);
  }
  return false;
}

bool MLXEngine::Impl::prefill_state(const float* samples, std::int32_t frames, std::int32_t trim_front_frames,
                                    std::int32_t trim_back_frames, const MLXEngine::ProgressCallback& progress,
                                    std::vector<float>* left_out, std::vector<float>* right_out, bool mask_style) {
  if (!prefill_encoder || !compiled_model) {
    Report(progress, Stream::Err, "[MLXEngine] Prefill models or transformer not loaded");
    return false;
  }
  if (trim_front_frames < 0 || trim_back_frames < 0) {
    Report(progress, Stream::Err, "[MLXEngine] trim_front_frames and trim_back_frames must be non-negative");
    return false;
  }
  // Input is rounded down to whole model frames and capped at the encoder length. Example: 500000
  // stereo frames give whole 499200, usable 499200 and 260 model frames; 2000000 give usable
  // 1344000 and 700.
  const std::int32_t whole = frames / kFrameSamples * kFrameSamples;
  const std::int32_t usable = std::min(whole, kEncoderFrames);
  const std::int32_t model_frames = usable / kFrameSamples;
  // 64-bit sum: two large trims must not wrap.
  if (std::int64_t{model_frames} <= std::int64_t{trim_front_frames} + trim_back_frames) {
    Report(progress, Stream::Err,
           "[MLXEngine] Prefill audio (" + std::to_string(model_frames) + " usable frames after the encoder's " +
               std::to_string(kEncoderModelFrames) + "-frame cap) is too short for the requested trim (" +
               std::to_string(trim_front_frames) + " front + " + std::to_string(trim_back_frames) + " back)");
    return false;
  }
  // Reported only through progress, not the streams, and only when the input is actually cut.
  if (whole > kEncoderFrames && progress) {
    progress("[MLXEngine] WARNING: input audio is " + SixDecimals(static_cast<double>(whole) / kSampleRate) +
             " s; truncating to the encoder's " + SixDecimals(static_cast<double>(kEncoderFrames) / kSampleRate) +
             " s capacity.");
  }
  try {
    const mx::array input = EncoderInput(samples, usable);
    Report(progress, Stream::Out,
           "[MLXEngine] Invoking Ondrel encoder (" + std::to_string(model_frames) + " usable audio frames)...");
    mx::array tokens = EncodeTokens(*prefill_encoder, input);
    const int token_frames = TokenFrames(tokens);
    // Keeps at most model_frames token frames, the part that real samples fill.
    const int kept = std::min(model_frames, token_frames);
    // Example: kept 260 with trims of 10 front and 5 back leaves frames 10 to 254, 245 frames; a
    // back trim of at least kept clamps end to 0, which the check below rejects.
    const int end = kept - trim_back_frames > 0 ? kept - trim_back_frames : 0;
    if (trim_front_frames >= end) {
      Report(progress, Stream::Err, "[MLXEngine] After trimming, no prefill frames remain");
      return false;
    }
    tokens = mx::slice(tokens, {0, trim_front_frames, 0}, {1, end, kRvqDepth});
    mx::eval(tokens);
    Report(progress, Stream::Out,
           "[MLXEngine] Ondrel encoder done. Trimmed tokens shape: " + detail::ShapeText(tokens));
    return prefill_with_token_array(tokens, progress, left_out, right_out, mask_style);
  } catch (const std::exception& e) {
    Report(progress, Stream::Err, std::string("[MLXEngine] Failed to prefill state: ") + e.what());
  }
  return false;
}

bool MLXEngine::Impl::prefill_with_token_array(const mx::array& tokens, const MLXEngine::ProgressCallback& progress,
                                               std::vector<float>* left_out, std::vector<float>* right_out,
                                               bool mask_style) {
  if (previous_frame_slot < 0 || static_cast<std::size_t>(previous_frame_slot) >= current_state.size()) {
    Report(progress, Stream::Err,
           "[MLXEngine] previous_frame state slot unknown; load_model probably did not find it.");
    return false;
  }
  const int token_frames = TokenFrames(tokens);
  // A zero-frame array fails here without a report.
  if (token_frames < 1) return false;
  if (persistent_args.size() < kFirstStateInput) {
    throw std::out_of_range("the model's input list is not prepared");
  }

  // Writes straight into the buffer of the condition input that load_model evaluated. Every entry
  // starts masked; unless mask_style is set, up to six vesmer tokens are written shifted by
  // kTokenOff, so token 3 becomes 10.
  std::int32_t* condition = persistent_args[kConditionInput].data<std::int32_t>();
  std::fill_n(condition, kConditionTokenCount, kTokenMasked);
  if (!mask_style) {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    const int style = std::min<int>(kStyleTokensUsed, static_cast<int>(vesmer_tokens.size()));
    for (int i = 0; i < style; ++i) condition[i] = vesmer_tokens[i] + kTokenOff;
  }
  // The drum entry is kTokenOff when drumless is set and masked otherwise; the note entries stay
  // masked.
  condition[kDrumEntry] = drumless.load(detail::kRelaxed) ? kTokenOff : kTokenMasked;
  detail::WriteSettingInputs(*this);

  Report(progress, Stream::Out,
         "[MLXEngine] Starting prefill loop for " + std::to_string(token_frames) + " token frames");
  // Looked up on every prefill: with the variable, the last frame runs too.
  const bool run_last_frame = std::getenv("ILVARORT_PREFILL_OPTION_A") != nullptr;
  // By default the last frame is not run but only installed as the previous frame after the loop;
  // 50 frames then take 49 model calls, and a single frame takes none.
  const int count = run_last_frame ? token_frames : token_frames - 1;
  // Replaces the state tail of persistent_args with current_state, keeping the leading inputs.
  const auto use_state = [this] {
    persistent_args.erase(persistent_args.begin() + kFirstStateInput, persistent_args.end());
    persistent_args.insert(persistent_args.end(), current_state.begin(), current_state.end());
  };
  const auto install_previous_frame = [this](const mx::array& ids) {
    mx::array& slot = current_state[previous_frame_slot];
    slot = PreviousFrameValue(slot, ids);
  };

  for (int i = 0; i < count; ++i) {
    const mx::array ids = FrameIds(tokens, i);
    install_previous_frame(ids);
    use_state();
    // A copy, so the forced tokens set next never stay in persistent_args, whose forced-token
    // input remains empty.
    ArrayList inputs = persistent_args;
    inputs[kForcedTokensInput] = mx::astype(ids, mx::int32);
    ArrayList outputs = compiled_model(inputs);
    mx::eval(outputs);
    // The check runs before current_state is reassigned, so a wrong output list throws without
    // replacing the state.
    if (outputs.size() != kFirstStateOutput + current_state.size()) {
      throw std::out_of_range("the model returned " + std::to_string(outputs.size()) + " outputs for " +
                              std::to_string(current_state.size()) + " state arrays");
    }
    if (left_out != nullptr && right_out != nullptr) {
      AppendFrameAudio(outputs[kAudioOutput], *left_out, *right_out);
    }
    if (progress && (i % 10 == 0 || i == count - 1)) {
      // Reports every tenth frame and the last: with count 49, i 48 gives 49 * 100 / 49 = 100. The
      // 64-bit product keeps large counts from overflowing, and with count 0 the loop never
      // reaches this division.
      progress("[PROGRESS] " + std::to_string((std::int64_t{i} + 1) * 100 / count));
    }
    // The outputs after the audio become the state for the next frame.
    current_state.assign(outputs.begin() + kFirstStateOutput, outputs.end());
  }

  // The last frame ends in the previous-frame slot whichever way the loop ran.
  install_previous_frame(FrameIds(tokens, token_frames - 1));
  use_state();
  mx::eval(persistent_args);
  // From here on, reset_state returns to the prefilled state rather than to the loaded file's
  // state.
  checkpoint = current_state;
  mx::eval(checkpoint);
  Report(progress, Stream::Out,
         "[MLXEngine] Prefill complete (checkpointed). Processed " + std::to_string(token_frames) + " token frames.");
  return true;
}

bool MLXEngine::Impl::prefill_state_from_tokens(const std::int32_t* codes, std::int32_t num_frames,
                                                const MLXEngine::ProgressCallback& progress,
                                                std::vector<float>* left_out, std::vector<float>* right_out,
                                                bool mask_style) {
  if (!compiled_model) {
    Report(progress, Stream::Err, "[MLXEngine] Transformer not loaded");
    return false;
  }
  if (num_frames <= 0) {
    Report(progress, Stream::Err, "[MLXEngine] num_frames must be positive");
    return false;
  }
  try {
    // codes must hold num_frames * kRvqDepth int32 values, frame after frame.
    const mx::array tokens(codes, mx::Shape{1, num_frames, kRvqDepth}, mx::int32);
    return prefill_with_token_array(tokens, progress, left_out, right_out, mask_style);
  } catch (const std::exception& e) {
    Report(progress, Stream::Err, std::string("[MLXEngine] Failed to prefill from tokens: ") + e.what());
  }
  return false;
}

bool MLXEngine::Impl::ensure_silent_tokens(std::vector<std::int32_t>& codes_out,
                                           const MLXEngine::ProgressCallback& progress) {
  // Computed once from the encoder and cached; later calls only copy the cached codes.
  if (silent_tokens_valid) {
    codes_out.assign(silent_tokens.begin(), silent_tokens.end());
    return true;
  }
  if (!prefill_encoder) {
    Report(progress, Stream::Err,
           "[MLXEngine] Cannot compute silent tokens: Ondrel encoder not loaded (call "
           "load_prefill_model first).");
    return false;
  }
  try {
    // Encodes the all-zero encoder input.
    const mx::array tokens = EncodeTokens(*prefill_encoder, EncoderInput(nullptr, 0));
    const int token_frames = TokenFrames(tokens);
    // Example: 700 token frames pick frame 350; any encoding of 25 frames or fewer needs frame 25
    // and throws.
    const int index = std::max(token_frames / 2, 25);
    // The middle frame, at least 1 s in; a shorter encoding has no such frame.
    if (index >= token_frames) {
      throw std::out_of_range("the encoder gave " + std::to_string(token_frames) + " token frames for silence; frame " +
                              std::to_string(index) + " is needed");
    }
    mx::array frame =
        mx::astype(mx::reshape(mx::slice(tokens, {0, index, 0}, {1, index + 1, kRvqDepth}), {kRvqDepth}), mx::int32);
    mx::eval(frame);
    if (frame.size() != static_cast<std::size_t>(kRvqDepth)) {
      throw std::out_of_range("the encoder gave " + std::to_string(frame.size()) + " codebooks, 12 are needed");
    }
    detail::CopyElements<std::int32_t>(frame, 0, kRvqDepth, silent_tokens.data());
    silent_tokens_valid = true;
    codes_out.assign(silent_tokens.begin(), silent_tokens.end());
    if (progress) {
      std::string line = "[MLXEngine] Cached silent tokens: [";
      for (int k = 0; k < kRvqDepth; ++k) {
        if (k > 0) line += ", ";
        line += std::to_string(silent_tokens[k]);
      }
      progress(line + "]");
    }
    return true;
  } catch (const std::exception& e) {
    Report(progress, Stream::Err, std::string("[MLXEngine] Failed to compute silent tokens: ") + e.what());
  }
  return false;
}

bool MLXEngine::Impl::prefill_silence(std::int32_t duration_frames, bool reset_first,
                                      const MLXEngine::ProgressCallback& progress, std::vector<float>* left_out,
                                      std::vector<float>* right_out) {
  if (!compiled_model) {
    Report(progress, Stream::Err, "[MLXEngine] Transformer not loaded");
    return false;
  }
  if (duration_frames <= 0) {
    Report(progress, Stream::Err, "[MLXEngine] duration_frames must be positive");
    return false;
  }
  // While the silent frames run, vesmer_tokens holds kRvqDepth entries of -1; the guard below puts
  // the saved copy back.
  std::vector<std::int32_t> kept;
  {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    kept = vesmer_tokens;
    vesmer_tokens.assign(kRvqDepth, -1);
  }
  // The style tokens come back on every path out, an exception's included.
  struct ScopedStyleRestore {
    Impl& impl;
    std::vector<std::int32_t>& tokens;
    ~ScopedStyleRestore() {
      std::lock_guard<std::mutex> lock(impl.prompt_mutex);
      impl.vesmer_tokens = tokens;
    }
  } restore{*this, kept};

  try {
    // With reset_first the silence follows the checkpoint; otherwise it continues from the current
    // state.
    if (reset_first) reset_state();
    std::vector<std::int32_t> silent;
    if (!ensure_silent_tokens(silent, progress)) return false;
    std::vector<std::int32_t> codes;
    codes.reserve(static_cast<std::size_t>(duration_frames) * kRvqDepth);
    for (std::int32_t f = 0; f < duration_frames; ++f) codes.insert(codes.end(), silent.begin(), silent.end());
    Report(
        progress, Stream::Out,
        "[MLXEngine] Silent prefill: feeding " + std::to_string(duration_frames) + " frames of cached silent tokens.");
    // mask_style is true, so every style entry of the condition stays masked.
    return prefill_state_from_tokens(codes.data(), duration_frames, progress, left_out, right_out, true);
  } catch (const std::exception& e) {
    Report(progress, Stream::Err, std::string("[MLXEngine] Failed to prefill from tokens: ") + e.what());
  }
  return false;
}

}  // namespace ilvarort::core
