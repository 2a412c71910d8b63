/*
 * Reads CORVANE_MLX_VECTOR_LEVEL during static initialisation and, for avx2 or portable, switches
 * lib/mlx to that kernel table; any other value leaves the table as it was. KernelLevelName then
 * reports the level of the table in use.
 */
#include "bench/mlx/kernel_level.h"

#include <cstdlib>
#include <cstring>

#include "lib/mlx/src/cpu/kernel_table.h"

namespace corvane::bench {

namespace {

namespace mx = mlx::core;

// The value is never read; initialising it is what runs the lambda when the program loads.
const bool kLevelSet = [] {
  const char* level = std::getenv("CORVANE_MLX_VECTOR_LEVEL");
  if (level == nullptr) return false;
  if (std::strcmp(level, "avx2") == 0) mx::use_kernel_table(&mx::kernel_table_of(mx::VectorLevel::avx2));
  if (std::strcmp(level, "portable") == 0) mx::use_kernel_table(&mx::kernel_table_of(mx::VectorLevel::portable));
  return true;
}();

}  // namespace

std::string KernelLevelName() {
  // avx512 and avx2 return their names; portable breaks out of the switch to the final return.
  switch (mx::kernel_table().level) {
    case mx::VectorLevel::avx512: return "avx512";
    case mx::VectorLevel::avx2: return "avx2";
    case mx::VectorLevel::portable: break;
  }
  return "portable";
}

}  // namespace corvane::bench
