// CORVANE_MLX_KERNELS=avx2 or portable runs a lib/mlx bench on that kernel
// set, below the one this processor takes, set before any benchmark runs.
#include <cstdlib>
#include <cstring>

#include "lib/mlx/src/cpu_features.h"
#include "lib/mlx/src/math_dispatch.h"

namespace {

const bool kLevelSet = [] {
  const char* level = std::getenv("CORVANE_MLX_KERNELS");
  if (level == nullptr) return false;
  if (std::strcmp(level, "avx2") == 0) {
    mlx::core::limit_vector_level(mlx::core::VectorLevel::avx2);
  } else if (std::strcmp(level, "portable") == 0) {
    mlx::core::limit_vector_level(mlx::core::VectorLevel::portable);
    mlx::core::force_portable_math(true);
  }
  return true;
}();

}  // namespace
