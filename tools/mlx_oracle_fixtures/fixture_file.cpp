#include "tools/mlx_oracle_fixtures/fixture_file.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <vector>

namespace mx = mlx::core;

namespace corvane::oracle_fixtures {

std::string OutputDir(int argc, char** argv, const char* program) {
  if (argc != 2) {
    std::cerr << "usage: " << program << " DIR (the fixture folder, tests/fixtures/mlx-oracle)" << std::endl;
    std::exit(2);
  }
  return argv[1];
}

mx::array AllBitPatterns(mx::Dtype dtype) {
  std::vector<uint16_t> bits(65536);
  std::iota(bits.begin(), bits.end(), uint16_t{0});
  return mx::view(mx::array(bits.data(), {65536}, mx::uint16), dtype);
}

void Save(const std::string& dir, const std::string& name,
          const std::unordered_map<std::string, mx::array>& arrays) {
  std::string path = dir + "/" + name;
  mx::save_safetensors(path, arrays, {{"made_by", "MLX " + std::string(mx::version())}});
  std::cout << path << ": " << std::filesystem::file_size(path) << " bytes" << std::endl;
}

}  // namespace corvane::oracle_fixtures
