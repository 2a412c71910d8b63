/*
 * Picks the directory for a bench's model files: a set, non-empty environment variable's path,
 * created if absent with errors ignored; otherwise, only when writing files, an owned temporary
 * directory.
 */
#include "bench/mlx/model_file_directory.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mlx_bench {

ModelFileDirectory::ModelFileDirectory(const char* variable, bool writes_files) {
  if (const char* dir = std::getenv(variable); dir != nullptr && *dir != '\0') {
    path_ = dir;
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
  } else if (writes_files) {
    owned_.emplace();
    path_ = owned_->path().string();
  }
}

}  // namespace mlx_bench
