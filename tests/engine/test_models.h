#pragma once

#include <mlx/mlx.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

namespace ilvarort::core::testing {

using corvane::testing::ScopedTempDir;

enum class AudioKind { Float32, Int16, Int32 };

// A model that keeps its state unchanged and answers with a constant frame:
// float32 left 0.25 / right -0.25, int16 16384 everywhere, or int32 (not audio).
// Writes path and its "_state.safetensors" with the given state arrays.
void WriteEchoModel(const std::string& path, const std::vector<mlx::core::array>& state,
                    AudioKind audio = AudioKind::Float32);

// How the probe model's previous-frame slot comes out of a call.
enum class ProbeSlot {
  SameSlices,     // both slices hold the ids
  SplitSlices,    // slice 1 differs from slice 0 at codebook 3
  BroadcastView,  // a plain broadcast of one slice: a view that holds 12 values under MLX
  OtherShape,     // zeros of the given shape, breaking the model's contract
};

// A model whose state records what it was called with: state 0 to 2 hold the
// condition tokens of inputs 0, 6 and 7, state 3 the floats of inputs 1, 3, 4
// and 5, state 4 the top-k, and state 5 ([1, 2, 1, 12], the previous frame)
// the ids 6 + 1024 k + (condition entry k). Traced without and with one
// forced token frame, so that prefill can drive it too.
void WriteProbeModel(const std::string& path, ProbeSlot slot = ProbeSlot::SameSlices,
                     const mlx::core::Shape& other_shape = {});

// The state file beside a model function, holding `state` as "state_<i>".
void WriteModelState(const std::string& model_path, const std::vector<mlx::core::array>& state);

// "state_<i>" arrays as the engine writes them.
void WriteStateFile(const std::string& path, const std::unordered_map<std::string, mlx::core::array>& arrays);
std::unordered_map<std::string, mlx::core::array> ReadStateFile(const std::string& path);

std::vector<std::int32_t> ToInt32(const mlx::core::array& a);
std::vector<float> ToFloat(const mlx::core::array& a);

}  // namespace ilvarort::core::testing
