#pragma once

// What every oracle fixture program shares: where it writes, the inputs
// that tests regenerate, and the one way a fixture file is saved.

#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

namespace corvane::oracle_fixtures {

// The output folder named on the command line; exits with a usage line
// when there is none.
std::string OutputDir(int argc, char** argv, const char* program);

// Every 16-bit pattern 0..65535 in order, viewed as `dtype`.
mlx::core::array AllBitPatterns(mlx::core::Dtype dtype);

// Writes the arrays as DIR/NAME with MLX's own safetensors writer and
// prints the file's name and size.
void Save(const std::string& dir, const std::string& name,
          const std::unordered_map<std::string, mlx::core::array>& arrays);

}  // namespace corvane::oracle_fixtures
