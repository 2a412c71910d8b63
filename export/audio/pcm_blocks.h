// Moving PCM from a reader in blocks of 16384 frames through one buffer.
#pragma once

#include <functional>

#include "export/audio/audio_reader.h"

inline constexpr uint32_t kPcmBlockFrames = 16384;

// Reads block after block (failing with readStep) until the reader has no
// more frames, handing each block with the frames it holds to onBlock.
void forEachPcmBlock(AudioReader& reader, uint32_t channels, uint32_t bytesPerFrame, const char* readStep,
                     const std::function<void(uint32_t frames, const AudioBufferList& block)>& onBlock);
