/*
 * Locates the reference and fixture files in the checkout, and gives tests one shared temporary
 * directory plus whole-file binary read and write helpers.
 */
#include "reference.h"

#include <fstream>
#include <sstream>

#include "tests/support/checkout_files.h"
#include "tests/support/scoped_temp_dir.h"

namespace mlx_test {

std::string reference_dir() { return corvane::testing::CheckoutFolder("tests/fixtures/reference/mlx"); }

std::string reference_file(const std::string& name) {
  return corvane::testing::CheckoutFile("tests/fixtures/reference/mlx/" + name);
}

std::string fixture_bytes(const std::string& name) {
  return read_file(corvane::testing::CheckoutFile("tests/lib/mlx/fixtures/" + name));
}

std::string temp_dir() {
  // This is a function-local static, so it is created on the first call and every test in the
  // process shares the same directory until exit.
  static const corvane::testing::ScopedTempDir dir;
  return dir.path();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace mlx_test
