// The outputs ("0", "1", ... in output order) of running, in the real MLX,
// each step file that lib/mlx exported into STEP_DIR (with tests/lib/mlx's
// mlx_write_transformer_steps): NAME.mlxfn on the inputs in
// NAME.inputs.safetensors, written as FIXTURE_DIR/transformer_step_NAME.
// safetensors. Its metadata "mlxfn_fnv1a64" is the step file's hash, so a
// test can tell that it exports the very file the outputs came from.
//   mlx_oracle_transformer_step_fixtures <step dir> <fixture dir>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mlx_oracle_fixtures/fixture_file.h"
#include "tools/mlx_oracle_fixtures/step_file_hash.h"

namespace mx = mlx::core;
namespace fx = corvane::oracle_fixtures;

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mlx_oracle_transformer_step_fixtures STEP_DIR FIXTURE_DIR" << std::endl;
    return 2;
  }
  std::string step_dir = argv[1], fixture_dir = argv[2];
  int steps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(step_dir)) {
    if (entry.path().extension() != ".mlxfn") {
      continue;
    }
    std::string name = entry.path().stem().string();
    auto inputs = mx::load_safetensors(step_dir + "/" + name + ".inputs.safetensors").first;
    mx::Args args;
    for (size_t i = 0; i < inputs.size(); ++i) {
      args.push_back(inputs.at(std::to_string(i)));
    }
    std::vector<mx::array> outputs = mx::import_function(entry.path().string())(args);
    std::unordered_map<std::string, mx::array> named;
    for (size_t i = 0; i < outputs.size(); ++i) {
      named.insert({std::to_string(i), outputs[i]});
    }
    fx::Save(fixture_dir + "/transformer_step_" + name + ".safetensors", named,
             {{"mlxfn_fnv1a64", fx::StepFileHash(read_bytes(entry.path().string()))}});
    ++steps;
  }
  if (steps == 0) {
    std::cerr << "mlx_oracle_transformer_step_fixtures: no .mlxfn files in " << step_dir << std::endl;
    return 1;
  }
  return 0;
}
