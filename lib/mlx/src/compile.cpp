/*
 * compile returns the given function unchanged and ignores its flag, and enabling or disabling
 * compilation does nothing.
 */
#include "mlx/compile.h"

namespace mlx::core {

std::function<std::vector<array>(const std::vector<array>&)> compile(
    std::function<std::vector<array>(const std::vector<array>&)> fun, bool) {
  return fun;
}

void disable_compile() {}
void enable_compile() {}

}  // namespace mlx::core
