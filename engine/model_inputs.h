#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine_constants.h"
#include "engine/mlx_engine_impl.h"

namespace ilvarort::core {

// The exported model's argument list, built at load and written in place
// before each call: the condition tokens, the sampling and guidance settings,
// the condition again without style and without notes, the forced tokens,
// then the state arrays.
inline constexpr std::size_t kConditionInput = 0;
inline constexpr std::size_t kTemperatureInput = 1;
inline constexpr std::size_t kTopKInput = 2;
inline constexpr std::size_t kStyleGuidanceInput = 3;
inline constexpr std::size_t kNoteGuidanceInput = 4;
inline constexpr std::size_t kDrumGuidanceInput = 5;
inline constexpr std::size_t kStyleFreeConditionInput = 6;
inline constexpr std::size_t kNoteFreeConditionInput = 7;
inline constexpr std::size_t kForcedTokensInput = 8;
inline constexpr std::size_t kFirstStateInput = 9;

// The model's outputs: the frame's audio, then the new state arrays.
inline constexpr std::size_t kAudioOutput = 0;
inline constexpr std::size_t kFirstStateOutput = 1;

// Condition token values.
inline constexpr std::int32_t kTokenMasked = 6;
inline constexpr std::int32_t kTokenOff = 7;

// Condition token layout: 12 style entries, of which the first six are used,
// 128 note entries, one drum entry.
inline constexpr int kStyleEntries = 12;
inline constexpr int kStyleTokensUsed = 6;
inline constexpr int kFirstNoteEntry = 12;
inline constexpr int kNoteEntries = 128;
inline constexpr int kDrumEntry = 140;

// Vocabulary id of code c of codebook k: 6 + 1024 k + c.
inline constexpr std::int32_t kFirstCodeId = 6;

namespace detail {

// Writes the sampling and guidance settings into their inputs, each read once.
void WriteSettingInputs(MLXEngine::Impl& engine);

}  // namespace detail

}  // namespace ilvarort::core
