// mlx_write_transformer_steps DIR: exports the oracle transformer steps with
// lib/mlx as DIR/NAME.mlxfn, with their inputs as DIR/NAME.inputs.safetensors
// ("0", "1", ... in argument order), for tools/mlx_oracle_fixtures to run in
// the real MLX.
#include <iostream>
#include <string>
#include <unordered_map>

#include "mlx/mlx.h"
#include "transformer_step_cases.h"

namespace mx = mlx::core;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mlx_write_transformer_steps DIR" << std::endl;
    return 2;
  }
  std::string dir = argv[1];
  for (const auto& step : mlx_test::oracle_transformer_steps()) {
    std::string error;
    if (!corvane::testing::WriteTransformerStep(dir + "/" + step.name + ".mlxfn", step.config, &error)) {
      std::cerr << "mlx_write_transformer_steps: " << error << std::endl;
      return 1;
    }
    mx::Args inputs = corvane::testing::TransformerStepInputs(step.config);
    std::unordered_map<std::string, mx::array> named;
    for (size_t i = 0; i < inputs.size(); ++i) {
      named.insert({std::to_string(i), inputs[i]});
    }
    mx::save_safetensors(dir + "/" + step.name + ".inputs.safetensors", named);
    std::cout << dir << "/" << step.name << ".mlxfn" << std::endl;
  }
  return 0;
}
