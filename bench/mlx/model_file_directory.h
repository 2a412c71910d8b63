#pragma once

#include <optional>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace mlx_bench {

// Where a bench keeps the model files it times: the directory named by the
// environment variable `variable`, kept after the run (so a second build can
// time the same files), else, when this build writes its own files, a private
// temporary directory removed at exit; else none (an empty path).
class ModelFileDirectory {
 public:
  ModelFileDirectory(const char* variable, bool writes_files);

  const std::string& path() const { return path_; }

 private:
  std::optional<corvane::testing::ScopedTempDir> owned_;
  std::string path_;
};

}  // namespace mlx_bench
