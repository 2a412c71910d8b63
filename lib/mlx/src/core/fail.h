#pragma once

// The library's argument errors, worded as MLX words them: "[where] what".

#include <stdexcept>
#include <string>

namespace mlx::core {

[[noreturn]] inline void fail(const char* where, const std::string& what) {
  throw std::invalid_argument(std::string("[") + where + "] " + what);
}

}  // namespace mlx::core
