#include "tools/snapshot/model_call_inputs.h"

namespace mx = mlx::core;

namespace corvane::snapshot {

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

}  // namespace corvane::snapshot
