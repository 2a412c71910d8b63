#pragma once

// What the oracle fixture programs share: the inputs that tests make
// again, and the one way a fixture file is saved.

#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

namespace corvane::oracle_fixtures {

// The file to write, the one command-line argument; exits with a usage
// line when it is missing.
std::string OutputFile(int argc, char** argv, const char* program);

// Every 16-bit pattern 0..65535 in order, viewed as `dtype`.
mlx::core::array AllBitPatterns(mlx::core::Dtype dtype);

// Writes the arrays to `path` with MLX's own safetensors writer, the MLX
// version and `metadata` in its header, and prints the path and size.
void Save(const std::string& path, const std::unordered_map<std::string, mlx::core::array>& arrays,
          std::unordered_map<std::string, std::string> metadata = {});

}  // namespace corvane::oracle_fixtures
