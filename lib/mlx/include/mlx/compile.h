#pragma once

#include <functional>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

// A callable with the same results as fun; the traced graph is cached per
// input signature and replayed on later calls.
std::function<std::vector<array>(const std::vector<array>&)> compile(
    std::function<std::vector<array>(const std::vector<array>&)> fun, bool shapeless = false);

void disable_compile();
void enable_compile();

}  // namespace mlx::core
