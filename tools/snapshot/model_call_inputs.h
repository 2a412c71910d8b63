#pragma once

#include <mlx/mlx.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::snapshot {

inline constexpr int kCodebooks = 12;
inline constexpr int kConditionTokens = 141;

// A model call's argument list with zeroed leading inputs (condition tokens,
// the five scalars, the two guidance token lists, `forced_frames` forced token
// frames), then the state arrays.
std::vector<mlx::core::array> ModelCallInputs(int forced_frames, const std::vector<mlx::core::array>& state);

// Saves a model's initial state beside it ("x.mlxfn": "x_state.safetensors",
// arrays "state_0", "state_1", ...). Throws as MLX's save does.
void WriteModelState(const std::string& model_path, const std::vector<mlx::core::array>& state);

// Exports `function` at `model_path` with the engine's two traces (no forced
// frame and one) and writes its initial state beside it. Throws as MLX's
// export and save do.
void ExportModelWithState(const std::string& model_path,
                          const std::function<std::vector<mlx::core::array>(const mlx::core::Args&)>& function,
                          const std::vector<mlx::core::array>& state);

}  // namespace corvane::snapshot
