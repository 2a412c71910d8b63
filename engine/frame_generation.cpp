#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/array_elements.h"
#include "engine/mlx_engine_impl.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace {

// Conditioning token values.
constexpr std::int32_t kTokenMasked = 6;
constexpr std::int32_t kTokenOff = 7;

constexpr int kStyleEntries = 12;
constexpr int kStyleTokensUsed = 6;
constexpr int kFirstNoteEntry = 12;
constexpr int kNoteEntries = 128;
constexpr int kDrumEntry = 140;
constexpr std::size_t kFirstStateInput = 9;
// Vocabulary id of code c of codebook k: 6 + 1024 k + c.
constexpr std::int32_t kFirstCodeId = 6;

// The codes of slice 0 of a previous-frame slot, read through its strides
// (a broadcast view holds fewer elements than its shape says). False for a
// slot of another shape. Warns at the first later slice that differs.
bool ReadFrameCodes(const mx::array& slot, std::array<std::int32_t, kRvqDepth>& codes) {
  if (!detail::IsPreviousFrameShape(slot) || slot.size() == 0) return false;
  mx::array ids = mx::astype(slot, mx::int32);
  mx::eval(ids);
  const auto value = [&ids](std::size_t i) { return detail::ElementAt<std::int32_t>(ids, i); };
  const std::size_t slices = ids.size() / kRvqDepth;
  for (std::size_t s = 1; s < slices; ++s) {
    std::size_t k = 0;
    while (k < kRvqDepth && value(s * kRvqDepth + k) == value(k)) ++k;
    if (k == kRvqDepth) continue;
    detail::PrintErrorLine(
        "[MLXEngine] WARNING: CFG-broadcast assumption violated in tokens_out \u2014 CFG slice " +
        std::to_string(s) + " codebook " + std::to_string(k) + " differs from slice 0 (got " +
        std::to_string(value(s * kRvqDepth + k)) + " vs " + std::to_string(value(k)) + ").");
    break;
  }
  for (int k = 0; k < kRvqDepth; ++k) codes[k] = value(k) - kFirstCodeId - kCodebookSize * k;
  return true;
}

}  // namespace

namespace detail {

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

void MLXEngine::Impl::populate_condition_tokens(std::int32_t* tokens) {
  const std::int32_t width = unmask_width.load(detail::kRelaxed);
  const std::int32_t mode = onset_mode.load(detail::kRelaxed);
  std::int32_t* notes = tokens + kFirstNoteEntry;

  if (width >= 127) {
    for (int n = 0; n < kNoteEntries; ++n) {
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
      for (std::int64_t n = low; n <= high; ++n) notes[n] = kTokenOff;
    }
    for (int i = 0; i < active_count; ++i) {
      notes[active[i]] = kTokenOff + detail::calculate_token(states[active[i]], mode);
    }
  }
  tokens[kDrumEntry] = drumless.load(detail::kRelaxed) ? kTokenOff : kTokenMasked;
}

bool MLXEngine::Impl::generate_frame(float* left, float* right, std::int32_t* tokens_out) {
  if (!model_fn || !compiled_model) return false;
  const auto start = std::chrono::steady_clock::now();
  if (!ready || persistent_args.size() < kFirstStateInput) return false;

  try {
    std::array<std::int32_t, kRvqDepth> style{};
    {
      std::lock_guard<std::mutex> lock(prompt_mutex);
      std::copy_n(vesmer_tokens.begin(), std::min<std::size_t>(vesmer_tokens.size(), kRvqDepth),
                  style.begin());
    }

    std::int32_t* condition = persistent_args[0].data<std::int32_t>();
    for (int i = 0; i < kStyleTokensUsed; ++i) condition[i] = style[i] + kTokenOff;
    for (int i = kStyleTokensUsed; i < kStyleEntries; ++i) condition[i] = kTokenMasked;
    populate_condition_tokens(condition);

    persistent_args[1].data<float>()[0] = temperature.load(detail::kRelaxed);
    persistent_args[2].data<std::int32_t>()[0] = top_k.load(detail::kRelaxed);
    persistent_args[3].data<float>()[0] = cfg_vesmer.load(detail::kRelaxed);
    persistent_args[4].data<float>()[0] = cfg_notes.load(detail::kRelaxed);
    persistent_args[5].data<float>()[0] = cfg_drums.load(detail::kRelaxed);

    std::int32_t* style_free = persistent_args[6].data<std::int32_t>();
    std::memcpy(style_free, condition, sizeof(std::int32_t) * kConditionTokenCount);
    std::fill_n(style_free, kStyleEntries, kTokenMasked);
    std::int32_t* note_free = persistent_args[7].data<std::int32_t>();
    std::memcpy(note_free, condition, sizeof(std::int32_t) * kConditionTokenCount);
    std::fill_n(note_free + kFirstNoteEntry, kNoteEntries, kTokenMasked);

    // Swap in only the state arrays that changed since the last call.
    const std::size_t state_count = current_state.size();
    if (persistent_args.size() > kFirstStateInput + state_count) {
      persistent_args.erase(persistent_args.begin() + kFirstStateInput + state_count,
                            persistent_args.end());
    }
    for (std::size_t i = 0; i < state_count; ++i) {
      const std::size_t input = kFirstStateInput + i;
      if (input == persistent_args.size()) {
        persistent_args.push_back(current_state[i]);
      } else if (persistent_args[input].id() != current_state[i].id()) {
        persistent_args[input] = current_state[i];
      }
    }

    mx::eval(persistent_args);
    ArrayList outputs = compiled_model(persistent_args);
    mx::eval(outputs);
    // A model that breaks the call contract gives a failed frame; every
    // check runs before anything is written.
    if (outputs.size() != 1 + state_count) return false;
    if (outputs[0].size() < 2 * static_cast<std::size_t>(kFrameSamples)) return false;
    std::array<std::int32_t, kRvqDepth> codes{};
    const bool give_codes = tokens_out != nullptr && previous_frame_slot >= 0 &&
                            static_cast<std::size_t>(previous_frame_slot) < state_count;
    if (give_codes && !ReadFrameCodes(outputs[1 + previous_frame_slot], codes)) return false;
    // Read through the strides: the output may be a view (transposed, broadcast).
    const mx::array& audio = outputs[0];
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

    current_state.assign(outputs.begin() + 1, outputs.end());
    if (give_codes) std::copy(codes.begin(), codes.end(), tokens_out);

    const auto end = std::chrono::steady_clock::now();
    const float elapsed_ms =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
        1000000.0f;
    std::lock_guard<std::mutex> lock(metrics_mutex);
    transformer_ms = elapsed_ms;
    total_ms = elapsed_ms;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ilvarort::core
