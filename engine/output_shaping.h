#pragma once

#include <cstdint>

namespace ilvarort::core::detail {

// The three output levels the audio thread carries from one callback to the next.
struct OutputLevels {
  float gain;  // smoothed volume
  float fade;  // fade-in after a reset
  float gate;  // note gate
};

// What one callback's shaping reads once.
struct OutputShape {
  float gain_target;  // exp10(dB / 20) times the smoother's input coefficient, 0 when muted
  float fade_rate;
  bool gate_enabled;
  float gate_target;  // 1 while a note is held
  float gate_attack;
  float gate_release;
};

// Scales both channels sample by sample, advancing the levels with fused
// multiply-adds. Runs on the audio thread: no lock, no allocation.
void ShapeOutput(float* left, float* right, std::uint64_t count, const OutputShape& shape, OutputLevels& levels);

// Replaces NaN and infinite samples by silence. Run where samples enter the
// rings, once per frame, so the audio thread never meets one.
void SilenceNonFinite(float* samples, std::uint64_t count);

}  // namespace ilvarort::core::detail
