// Pieces of models shaped like the style models, written with the model
// writer; the tests and bench/tflite share them.
#pragma once

#include <cstddef>
#include <vector>

#include "model_writer.h"

namespace corvane::tflite {

// n normally distributed values of the given scale, the same for a seed.
std::vector<float> Random(std::size_t n, float scale, unsigned seed);

// An audio encoder's front end: a [1, frames * frameLength] waveform cut
// into frames, a Hann window, FFT magnitudes over fftLength, a projection
// onto melBins non-negative weights (drawn from melSeed) and log energies,
// [frames, melBins].
struct LogMelTensors {
  int waveform;
  int logMel;
};
LogMelTensors AddLogMelFrontEnd(ModelWriter& w, int frames, int frameLength, int fftLength, int melBins,
                                unsigned melSeed);

}  // namespace corvane::tflite
