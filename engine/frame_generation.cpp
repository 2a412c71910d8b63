/*
 * Runs one generation step of the exported model and turns its outputs into stereo audio.
 * generate_frame writes into persistent_args the condition tokens (style tokens copied under the
 * prompt mutex, note and drum entries from the note tracker), the setting scalars and two
 * guidance-free copies of the condition, then swaps in the current state arrays, evaluates them
 * and calls compiled_model. Every output check runs before audio, state or codes are written. The
 * state outputs then replace current_state and become the next call's inputs. Each call advances
 * the note tracker, so an onset is reported in one frame only.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/array_elements.h"
#include "engine/mlx_engine_impl.h"
#include "engine/model_inputs.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

// The codes of slice 0 of a previous-frame slot, read through its strides
// (a broadcast view holds fewer elements than its shape says). False for a
// slot of another shape. Warns at the first later slice that differs.
bool ReadFrameCodes(const mx::array& slot, std::array<std::int32_t, kRvqDepth>& codes) {
  // An empty array also fails, since slice 0 would have no codes to read.
  if (!detail::IsPreviousFrameShape(slot) || slot.size() == 0) return false;
  // The cast is evaluated first so the data that ElementAt reads holds int32 values.
  mx::array ids = mx::astype(slot, mx::int32);
  mx::eval(ids);
  const auto value = [&ids](std::size_t i) { return detail::ElementAt<std::int32_t>(ids, i); };
  // For [1, S, 1, 12] this gives S slices; for [1, 1, 12] it gives 1, and the check loop does not
  // run.
  const std::size_t slices = ids.size() / kRvqDepth;
  for (std::size_t s = 1; s < slices; ++s) {
    // k stops at the first codebook where slice s differs from slice 0.
    std::size_t k = 0;
    while (k < kRvqDepth && value(s * kRvqDepth + k) == value(k)) ++k;
    if (k == kRvqDepth) continue;
    detail::PrintErrorLine("[MLXEngine] WARNING: CFG-broadcast assumption violated in tokens_out \u2014 CFG slice " +
                           std::to_string(s) + " codebook " + std::to_string(k) + " differs from slice 0 (got " +
                           std::to_string(value(s * kRvqDepth + k)) + " vs " + std::to_string(value(k)) + ").");
    break;
  }
  // Token ids are offset per codebook; subtracting kFirstCodeId and 1024 * k gives the index
  // within codebook k. For example, kFirstCodeId + 2048 + 5 in codebook 2 gives 5. Only slice 0 is
  // used.
  for (int k = 0; k < kRvqDepth; ++k) codes[k] = value(k) - kFirstCodeId - kCodebookSize * k;
  return true;
}

// The condition tokens from the style tokens, the notes and the drum setting.
void WriteConditionTokens(MLXEngine::Impl& engine) {
  // Zero-filled, so a shorter vesmer_tokens leaves the missing entries at 0. The copy is taken
  // under the lock and written to the model input after the lock is released.
  std::array<std::int32_t, kRvqDepth> style{};
  {
    std::lock_guard<std::mutex> lock(engine.prompt_mutex);
    const auto& tokens = engine.vesmer_tokens;
    std::copy_n(tokens.begin(), std::min<std::size_t>(tokens.size(), kRvqDepth), style.begin());
  }
  std::int32_t* condition = engine.persistent_args[kConditionInput].data<std::int32_t>();
  // The first kStyleTokensUsed style entries carry tokens shifted by kTokenOff; the remaining
  // style entries up to kStyleEntries are masked.
  for (int i = 0; i < kStyleTokensUsed; ++i) condition[i] = style[i] + kTokenOff;
  for (int i = kStyleTokensUsed; i < kStyleEntries; ++i) condition[i] = kTokenMasked;
  // The note entries and the drum entry come from the note tracker and the settings.
  engine.populate_condition_tokens(condition);
}

// The condition again, once without style and once without notes.
void WriteGuidanceFreeConditions(ArrayList& args) {
  // Reads the condition that was just written, so this must run after WriteConditionTokens.
  const std::int32_t* condition = args[kConditionInput].data<std::int32_t>();
  std::int32_t* style_free = args[kStyleFreeConditionInput].data<std::int32_t>();
  std::memcpy(style_free, condition, sizeof(std::int32_t) * kConditionTokenCount);
  // Each copy takes all 141 tokens and then masks one group: the style entries here, and the
  // kNoteEntries notes from kFirstNoteEntry below.
  std::fill_n(style_free, kStyleEntries, kTokenMasked);
  std::int32_t* note_free = args[kNoteFreeConditionInput].data<std::int32_t>();
  std::memcpy(note_free, condition, sizeof(std::int32_t) * kConditionTokenCount);
  std::fill_n(note_free + kFirstNoteEntry, kNoteEntries, kTokenMasked);
}

// Swaps in only the state arrays that changed since the last call.
void UseCurrentState(ArrayList& args, const ArrayList& state) {
  // State arrays start at kFirstStateInput. When the state has shrunk, entries beyond the current
  // state count are dropped.
  if (args.size() > kFirstStateInput + state.size()) {
    args.erase(args.begin() + kFirstStateInput + state.size(), args.end());
  }
  for (std::size_t i = 0; i < state.size(); ++i) {
    const std::size_t input = kFirstStateInput + i;
    // When the state has grown, the missing inputs are appended in order. Otherwise an input is
    // replaced only when its array id differs, which compares identity, not contents. For example,
    // 3 state inputs and 5 state arrays give 2 appends.
    if (input == args.size()) {
      args.push_back(state[i]);
    } else if (args[input].id() != state[i].id()) {
      args[input] = state[i];
    }
  }
}

// Left then right channel, read through the strides: the output may be a
// view (transposed, broadcast). Another element type gives silence.
void CopyFrameAudio(const mx::array& audio, float* left, float* right) {
  // int16 samples are scaled by 1/32768, so -32768 becomes -1.0 and 32767 becomes about 0.99997.
  // Left is elements 0 to 1919 and right is 1920 to 3839, in row-major order.
  if (audio.dtype() == mx::int16) {
    for (int i = 0; i < kFrameSamples; ++i) {
      left[i] = static_cast<float>(detail::ElementAt<std::int16_t>(audio, i)) / 32768.0f;
      right[i] = static_cast<float>(detail::ElementAt<std::int16_t>(audio, kFrameSamples + i)) / 32768.0f;
    }
  } else if (audio.dtype() == mx::float32) {
    detail::CopyElements<float>(audio, 0, kFrameSamples, left);
    detail::CopyElements<float>(audio, kFrameSamples, kFrameSamples, right);
  } else {
    std::fill_n(left, kFrameSamples, 0.0f);
    std::fill_n(right, kFrameSamples, 0.0f);
  }
}

}  // namespace

namespace detail {

// Each setting goes into element 0 of its scalar input. Each atomic is read once, so a setter
// running meanwhile takes effect at the next frame.
void WriteSettingInputs(MLXEngine::Impl& engine) {
  ArrayList& args = engine.persistent_args;
  args[kTemperatureInput].data<float>()[0] = engine.temperature.load(kRelaxed);
  args[kTopKInput].data<std::int32_t>()[0] = engine.top_k.load(kRelaxed);
  args[kStyleGuidanceInput].data<float>()[0] = engine.cfg_vesmer.load(kRelaxed);
  args[kNoteGuidanceInput].data<float>()[0] = engine.cfg_notes.load(kRelaxed);
  args[kDrumGuidanceInput].data<float>()[0] = engine.cfg_drums.load(kRelaxed);
}

// onset_mode 1 gives 1 for a held note and 2 for an onset (pressed, or pressed and released, since
// the last frame). Any other mode gives 3 for every sounding note. Off gives 0.
std::int32_t calculate_token(NoteState state, std::int32_t onset_mode) {
  switch (state) {
    case NoteState::Off: return 0;
    case NoteState::Held: return onset_mode == 1 ? 1 : 3;
    case NoteState::OnsetPending:
    case NoteState::OnsetThenReleased: return onset_mode == 1 ? 2 : 3;
  }
  return 0;
}

}  // namespace detail

// Notes start at kFirstNoteEntry. A width of at least 127 gives every note its own state token; a
// smaller width masks every note except those within width of a sounding note. Example: width 2,
// onset_mode 1 and note 60 held give kTokenOff for notes 58 to 62, then kTokenOff + 1 for note 60,
// and kTokenMasked for all others.
void MLXEngine::Impl::populate_condition_tokens(std::int32_t* tokens) {
  const std::int32_t width = unmask_width.load(detail::kRelaxed);
  const std::int32_t mode = onset_mode.load(detail::kRelaxed);
  std::int32_t* notes = tokens + kFirstNoteEntry;

  if (width >= 127) {
    for (int n = 0; n < kNoteEntries; ++n) {
      // Each note is evaluated once per frame in both branches, which advances its tracker cell.
      notes[n] = kTokenOff + detail::calculate_token(note_tracker->evaluateAndUpdate(n), mode);
    }
  } else {
    std::array<NoteState, kNoteEntries> states;
    std::array<int, kNoteEntries> active;
    int active_count = 0;
    for (int n = 0; n < kNoteEntries; ++n) {
      notes[n] = kTokenMasked;
      states[n] = note_tracker->evaluateAndUpdate(n);
      if (states[n] != NoteState::Off) active[active_count++] = n;
    }
    // 64-bit bounds: any width, however far negative, is safe.
    for (int i = 0; i < active_count; ++i) {
      const std::int64_t low = std::max<std::int64_t>(std::int64_t{active[i]} - width, 0);
      const std::int64_t high = std::min<std::int64_t>(std::int64_t{active[i]} + width, 127);
      // The range is clamped to 0..127. A negative width makes low exceed high, so only the
      // sounding notes themselves are unmasked, by the loop below.
      for (std::int64_t n = low; n <= high; ++n) notes[n] = kTokenOff;
    }
    for (int i = 0; i < active_count; ++i) {
      // These are written after all ranges, so a neighbour's range never overwrites a sounding
      // note's token.
      notes[active[i]] = kTokenOff + detail::calculate_token(states[active[i]], mode);
    }
  }
  // drumless true sets the drum entry to kTokenOff; false masks it.
  tokens[kDrumEntry] = drumless.load(detail::kRelaxed) ? kTokenOff : kTokenMasked;
}

bool MLXEngine::Impl::generate_frame(float* left, float* right, std::int32_t* tokens_out) {
  // Returns false, with left, right and tokens_out untouched, when no model is loaded or the
  // engine is not ready.
  if (!model_fn || !compiled_model) return false;
  const auto start = std::chrono::steady_clock::now();
  if (!ready || persistent_args.size() < kFirstStateInput) return false;

  try {
    WriteConditionTokens(*this);
    detail::WriteSettingInputs(*this);
    WriteGuidanceFreeConditions(persistent_args);
    UseCurrentState(persistent_args, current_state);

    // The inputs, state arrays included, are evaluated before the call and the outputs after it,
    // so their sizes and data can be read.
    mx::eval(persistent_args);
    ArrayList outputs = compiled_model(persistent_args);
    mx::eval(outputs);
    // A model that breaks the call contract gives a failed frame; every
    // check runs before anything is written.
    const std::size_t state_count = current_state.size();
    // The model must return the fixed outputs plus exactly one array per current state array, and
    // its audio must hold at least 2 * 1920 elements.
    if (outputs.size() != kFirstStateOutput + state_count) return false;
    if (outputs[kAudioOutput].size() < 2 * static_cast<std::size_t>(kFrameSamples)) return false;
    std::array<std::int32_t, kRvqDepth> codes{};
    // Codes are read only when the caller gave a buffer and previous_frame_slot names a state
    // output. A failed read fails the frame before any audio is written.
    const bool give_codes = tokens_out != nullptr && previous_frame_slot >= 0 &&
                            static_cast<std::size_t>(previous_frame_slot) < state_count;
    if (give_codes && !ReadFrameCodes(outputs[kFirstStateOutput + previous_frame_slot], codes)) {
      return false;
    }

    CopyFrameAudio(outputs[kAudioOutput], left, right);
    // The new state replaces current_state, and UseCurrentState feeds it back at the next call.
    current_state.assign(outputs.begin() + kFirstStateOutput, outputs.end());
    if (give_codes) std::copy(codes.begin(), codes.end(), tokens_out);

    const auto end = std::chrono::steady_clock::now();
    const float elapsed_ms =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1000000.0f;
    std::lock_guard<std::mutex> lock(metrics_mutex);
    // Both timings get the same elapsed time, measured from before the readiness check.
    transformer_ms = elapsed_ms;
    total_ms = elapsed_ms;
    return true;
  } catch (...) {
    // Any exception from MLX or the model gives a failed frame. Inputs already written and note
    // cells already advanced stay as they are.
    return false;
  }
}

}  // namespace ilvarort::core
