#pragma once

// Unsigned integers stored most significant byte first, as PNG and font
// files keep them.

#include <cstdint>

namespace audiogram {

// The `width` bytes (at most four) from `bytes`.
inline std::uint32_t readBigEndian(const unsigned char* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace audiogram
