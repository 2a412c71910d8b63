#pragma once

#include <vector>

#include "mlx/array.h"

namespace mlx::core {

void eval(std::vector<array> outputs);

template <typename... Arrays>
requires(std::is_convertible_v<Arrays, array>&&...) void eval(Arrays&&... outputs) {
  eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

// Evaluation is synchronous here, so this is eval.
void async_eval(std::vector<array> outputs);

}  // namespace mlx::core
