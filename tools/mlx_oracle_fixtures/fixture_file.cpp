/*
 * Helpers shared by the fixture programs. They read the single output path from the command line,
 * build all 65536 16-bit patterns reinterpreted as a 16-bit type, and save arrays as safetensors
 * with the MLX version recorded in the header.
 */
#include "tools/mlx_oracle_fixtures/fixture_file.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <vector>

namespace mx = mlx::core;

namespace corvane::oracle_fixtures {

std::string OutputFile(int argc, char** argv, const char* program) {
  // Wrong usage ends the program with exit code 2.
  if (argc != 2) {
    std::cerr << "usage: " << program << " FILE.safetensors" << std::endl;
    std::exit(2);
  }
  return argv[1];
}

mx::array AllBitPatterns(mx::Dtype dtype) {
  std::vector<uint16_t> bits(65536);
  std::iota(bits.begin(), bits.end(), uint16_t{0});
  return mx::view(mx::array(bits.data(), {65536}, mx::uint16), dtype);
}

void Save(const std::string& path, const std::unordered_map<std::string, mx::array>& arrays,
          std::unordered_map<std::string, std::string> metadata) {
  // Replaces any made_by entry the caller passed in.
  metadata["made_by"] = "MLX " + std::string(mx::version());
  mx::save_safetensors(path, arrays, metadata);
  std::cout << path << ": " << std::filesystem::file_size(path) << " bytes" << std::endl;
}

}  // namespace corvane::oracle_fixtures
