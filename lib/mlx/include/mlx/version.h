#pragma once

#include <string>

namespace mlx::core {

// The MLX version whose formats and behaviour this library follows.
std::string version();

}  // namespace mlx::core
