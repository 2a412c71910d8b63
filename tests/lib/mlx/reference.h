#pragma once

#include <string>
#include <vector>

#include "mlx/mlx.h"

namespace mlx_test {

// The folder of reference facts and sample files made by the real MLX.
// Fails the calling test when it cannot be found.
std::string reference_dir();

// A fresh private directory for one test's files, removed at exit.
std::string temp_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

template <typename T>
std::vector<T> values(mlx::core::array a) {
  a.eval();
  std::vector<T> out;
  for (size_t i = 0; i < a.size(); ++i) {
    out.push_back(a.data<T>()[i]);
  }
  return out;
}

}  // namespace mlx_test
