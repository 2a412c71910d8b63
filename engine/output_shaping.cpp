#include "engine/output_shaping.h"

#include <cmath>

namespace ilvarort::core::detail {

namespace {

constexpr float kGainSmoothing = 0.997918844f;

// Three dependent fused multiply-adds per sample: built once for processors
// with an FMA instruction, where fmaf is that instruction, and once portably.
//
// Two facts keep it short without changing a single result. The gate never
// crosses its target (rising it stays below 1, falling above 0), so the
// coefficient chosen at the first sample holds for the whole callback. And
// once no level changes in a step, none changes in any later step, so the
// rest of the callback is one constant factor.
[[gnu::always_inline]] inline void ShapeSamples(float* left, float* right, std::uint64_t count,
                                                const OutputShape& shape, OutputLevels& levels) {
  float gain = levels.gain;
  float fade = levels.fade;
  float gate = levels.gate;
  const float gate_coefficient = shape.gate_target > gate ? shape.gate_attack : shape.gate_release;
  for (std::uint64_t i = 0; i < count; ++i) {
    const float next_gain = std::fmaf(gain, kGainSmoothing, shape.gain_target);
    const float next_fade = fade < 1.0f ? std::fmaf(1.0f - fade, shape.fade_rate, fade) : fade;
    const float next_gate = shape.gate_enabled ? std::fmaf(shape.gate_target - gate, gate_coefficient, gate) : gate;
    const bool settled = next_gain == gain && next_fade == fade && next_gate == gate;
    gain = next_gain;
    fade = next_fade;
    gate = next_gate;
    const float factor = shape.gate_enabled ? gain * (fade * gate) : gain * fade;
    left[i] *= factor;
    right[i] *= factor;
    if (settled) {
      for (std::uint64_t j = i + 1; j < count; ++j) {
        left[j] *= factor;
        right[j] *= factor;
      }
      break;
    }
  }
  levels = {gain, fade, gate};
}

[[gnu::target("fma")]] void ShapeSamplesFma(float* left, float* right, std::uint64_t count, const OutputShape& shape,
                                            OutputLevels& levels) {
  ShapeSamples(left, right, count, shape, levels);
}

void ShapeSamplesPortable(float* left, float* right, std::uint64_t count, const OutputShape& shape,
                          OutputLevels& levels) {
  ShapeSamples(left, right, count, shape, levels);
}

const bool kProcessorHasFma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}();

}  // namespace

void ShapeOutput(float* left, float* right, std::uint64_t count, const OutputShape& shape, OutputLevels& levels) {
  if (kProcessorHasFma) {
    ShapeSamplesFma(left, right, count, shape, levels);
  } else {
    ShapeSamplesPortable(left, right, count, shape, levels);
  }
}

void SilenceNonFinite(float* samples, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
  }
}

}  // namespace ilvarort::core::detail
