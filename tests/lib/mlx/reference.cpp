#include "reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mlx_test {

std::string reference_dir() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  if (src == nullptr) {
    ADD_FAILURE() << "CORVANE_SOURCE_DIR is not set";
    return "";
  }
  std::string dir = std::string(src) + "/../shared/reference/mlx";
  if (!std::filesystem::is_directory(dir)) {
    ADD_FAILURE() << "reference material missing: " << dir << " (shared/ must be a sibling of the checkout)";
  }
  return dir;
}

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mlx-test-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string temp_dir() {
  static TempDir dir;
  return dir.path;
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
