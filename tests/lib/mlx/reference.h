#pragma once

#include <string>
#include <vector>

#include "mlx/mlx.h"

namespace mlx_test {

// The folder of sample files made by the real MLX, and one file in it
// ("samples/conv.mlxfn"). A missing one fails the calling test there and
// then (see tests/support/checkout_files.h).
std::string reference_dir();
std::string reference_file(const std::string& name);

// A hand-made file of tests/lib/mlx/fixtures, read whole.
std::string fixture_bytes(const std::string& name);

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
