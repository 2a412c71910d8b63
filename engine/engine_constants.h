#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ilvarort::core {

// One model frame: 1920 stereo samples, 40 ms at 48 kHz.
inline constexpr int kFrameSamples = 1920;
// Codebooks per frame and entries per codebook.
inline constexpr int kRvqDepth = 12;
inline constexpr int kCodebookSize = 1024;
// Conditioning entries per frame: 12 style, 128 notes, 1 drums.
inline constexpr int kConditionTokenCount = 141;
inline constexpr int kPromptSlotCount = 6;
// One style embedding: 768 floats, 3072 bytes.
inline constexpr int kEmbeddingSize = 768;
// The engine's log list keeps only its newest lines: nothing in the helper
// drains it.
inline constexpr std::size_t kMaxLogLines = 1024;

// Engine status codes of the text encoder, the quantiser and each prompt slot.
inline constexpr std::int32_t kStatusIdle = 0;
inline constexpr std::int32_t kStatusEncoding = 1;
inline constexpr std::int32_t kStatusReady = 2;
inline constexpr std::int32_t kStatusError = 3;

inline constexpr std::array<std::int32_t, kRvqDepth> kDefaultVesmerTokensPiano = {325, 98,  979, 657, 802, 453,
                                                                                  475, 622, 729, 934, 567, 782};

}  // namespace ilvarort::core
