/*
 * Builds zero-filled example argument lists, uses them to trace an MLX function into an export
 * file, and saves the state arrays beside it. ExportModelWithState traces with zero and then one
 * forced frame, closes the exporter, and only then writes the state file. So an export that throws
 * leaves no state file behind.
 */
#include "tools/snapshot/model_call_inputs.h"

#include <unordered_map>

namespace mx = mlx::core;

namespace corvane::snapshot {

// The nine fixed inputs come first and the state follows, so state array i is argument 9 + i. Only
// the last input's shape varies, as [1, forced_frames, 12].
std::vector<mx::array> ModelCallInputs(int forced_frames, const std::vector<mx::array>& state) {
  std::vector<mx::array> inputs = {mx::zeros({1, 1, kConditionTokens}, mx::int32),
                                   mx::zeros({1}, mx::float32),
                                   mx::zeros({1}, mx::int32),
                                   mx::zeros({1}, mx::float32),
                                   mx::zeros({1}, mx::float32),
                                   mx::zeros({1}, mx::float32),
                                   mx::zeros({1, 1, kConditionTokens}, mx::int32),
                                   mx::zeros({1, 1, kConditionTokens}, mx::int32),
                                   mx::zeros({1, forced_frames, kCodebooks}, mx::int32)};
  inputs.insert(inputs.end(), state.begin(), state.end());
  return inputs;
}

void WriteModelState(const std::string& model_path, const std::vector<mx::array>& state) {
  const std::string suffix = ".mlxfn";
  // Strips ".mlxfn" only when the path ends with it. "m/x.mlxfn" gives "m/x_state.safetensors",
  // while "m/x.bin" is kept whole and gives "m/x.bin_state.safetensors".
  const std::string stem = model_path.size() >= suffix.size() &&
                                   model_path.compare(model_path.size() - suffix.size(), suffix.size(), suffix) == 0
                               ? model_path.substr(0, model_path.size() - suffix.size())
                               : model_path;
  std::unordered_map<std::string, mx::array> arrays;
  // Keys follow the vector order, so "state_0" is the first array. An empty state writes a file
  // with no arrays.
  for (std::size_t i = 0; i < state.size(); ++i) arrays.emplace("state_" + std::to_string(i), state[i]);
  mx::save_safetensors(stem + "_state.safetensors", arrays, {});
}

void ExportModelWithState(const std::string& model_path,
                          const std::function<std::vector<mx::array>(const mx::Args&)>& function,
                          const std::vector<mx::array>& state) {
  // The third argument turns shapeless export off, so each call below records a separate trace
  // fixed to its input shapes.
  auto exporter = mx::exporter(model_path, function, false);
  exporter(ModelCallInputs(0, state));
  exporter(ModelCallInputs(1, state));
  // Closing the exporter comes before the state write, so the export file is finished first.
  exporter.close();
  WriteModelState(model_path, state);
}

}  // namespace corvane::snapshot
