/*
 * Builds graph pieces shared by the tests. Random draws n values with mean 0 and standard
 * deviation scale from an mt19937 seeded by seed. AddLogMelFrontEnd appends to the writer a
 * reshape into frames, a Hann window multiply, RFFT2D, complex magnitudes, a projection onto
 * non-negative mel weights, an epsilon add and a log, and returns the waveform and log-mel tensor
 * indices; setting graph inputs and outputs is left to the caller.
 */
#include "tests/lib/tflite/sample_graphs.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace corvane::tflite {

namespace b = schema::builtin;

std::vector<float> Random(std::size_t n, float scale, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(random);
  return v;
}

LogMelTensors AddLogMelFrontEnd(ModelWriter& w, int frames, int frameLength, int fftLength, int melBins,
                                unsigned melSeed) {
  // A real FFT keeps fftLength / 2 + 1 bins, 129 for 256.
  const int bins = fftLength / 2 + 1;
  std::vector<float> hann(frameLength);
  for (int i = 0; i < frameLength; ++i) {
    // Dividing by frameLength starts the window at 0 and peaks it at 1 at i = frameLength / 2
    // without returning to 0 at the end.
    hann[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / frameLength);
  }
  std::vector<float> mel = Random(static_cast<std::size_t>(melBins) * bins, 0.05f, melSeed);
  // Non-negative weights times non-negative magnitudes keep energies at 0 or above, so adding 1e-3
  // keeps the log finite: a zero energy gives ln(1e-3).
  for (float& v : mel) v = std::fabs(v);

  const int wave = w.AddTensor("waveform", TensorType::kFloat32, {1, frames * frameLength});
  const int framed = w.AddTensor("frames", TensorType::kFloat32, {frames, 1, frameLength});
  w.AddOperator(b::kReshape, {wave, w.AddConstant("frame_shape", {3}, std::vector<int32_t>{frames, 1, frameLength})},
                {framed});
  const int windowed = w.AddTensor("windowed", TensorType::kFloat32, {frames, 1, frameLength});
  w.AddOperator(b::kMul, {framed, w.AddConstant("hann", {frameLength}, hann)}, {windowed});
  const int spectrum = w.AddTensor("spectrum", TensorType::kComplex64, {frames, 1, bins});
  w.AddOperator(b::kRfft2D, {windowed, w.AddConstant("fft_length", {2}, std::vector<int32_t>{1, fftLength})},
                {spectrum});
  const int magnitude = w.AddTensor("magnitude", TensorType::kFloat32, {frames, 1, bins});
  w.AddOperator(b::kComplexAbs, {spectrum}, {magnitude});
  const int energy = w.AddTensor("mel", TensorType::kFloat32, {frames, melBins});
  // -1 leaves the bias input empty.
  w.AddOperator(b::kFullyConnected, {magnitude, w.AddConstant("mel_weights", {melBins, bins}, mel), -1}, {energy});
  const int floored = w.AddTensor("floored", TensorType::kFloat32, {frames, melBins});
  w.AddOperator(b::kAdd, {energy, w.AddConstant("epsilon", {}, std::vector<float>{1e-3f})}, {floored});
  const int logMel = w.AddTensor("log_mel", TensorType::kFloat32, {frames, melBins});
  w.AddOperator(b::kLog, {floored}, {logMel});
  return {wave, logMel};
}

}  // namespace corvane::tflite
