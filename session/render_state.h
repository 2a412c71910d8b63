// The record the session shares with its render callback, and the callback
// itself. The callback runs on the audio thread: it never locks, allocates
// or waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/realtime_runner.h"
#include "platform/audio_output/audio_types.h"

struct RenderState {
  static constexpr std::uint32_t kMaxFrames = 8192;

  ilvarort::core::RealtimeRunner* runner = nullptr;
  const std::atomic<bool>* solo = nullptr;
  const std::atomic<float>* noteGuidance = nullptr;
  const std::array<std::atomic<bool>, 128>* activeNotes = nullptr;
  float leftBuffer[kMaxFrames] = {};
  float rightBuffer[kMaxFrames] = {};
  // Highest absolute sample since the last status report, at most 1.
  std::atomic<float> peakLeft{0.0f};
  std::atomic<float> peakRight{0.0f};
  // The audio thread's own: the solo release gain and the note guidance
  // weight last handed to the engine.
  float gain = 1.0f;
  float cfgRamp = 50.0f;
};

// Pulls frameCount frames from the runner, shapes them in solo mode, steers
// the engine's note guidance, raises the peaks and fills the buffers. Always
// returns 0; what it cannot render is silence.
corvane::audio::OSStatus RenderLiveAudio(RenderState& state, bool* isSilence, std::uint32_t frameCount,
                                         corvane::audio::AudioBufferList* outputData);
