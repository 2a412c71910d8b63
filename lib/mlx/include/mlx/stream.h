/*
 * Stream pairs an index with a device. Equality looks only at the index, and StreamOrDevice lets
 * callers name a stream, a device, or neither.
 */
#pragma once

#include <variant>

#include "mlx/device.h"

namespace mlx::core {

struct Stream {
  int index;
  Device device;
  explicit Stream(int index, Device device) : index(index), device(device) {}
};

// The device is ignored, so two streams with the same index on different devices compare equal.
inline bool operator==(const Stream& a, const Stream& b) { return a.index == b.index; }

Stream default_stream(Device d);
Stream new_stream(Device d);
void synchronize();
void synchronize(Stream s);

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;

}  // namespace mlx::core
