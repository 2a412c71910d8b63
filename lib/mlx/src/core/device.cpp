/*
 * A CPU-only device layer: the default device is a function-local static, only the CPU reports
 * itself available, new streams take numbers from an atomic counter starting at 1, and synchronize
 * does nothing.
 */
#include <atomic>

#include "mlx/device.h"
#include "mlx/stream.h"
#include "mlx/version.h"

namespace mlx::core {

namespace {
Device& current_device() {
  static Device d(Device::cpu);
  return d;
}
}  // namespace

const Device& default_device() { return current_device(); }
void set_default_device(const Device& d) { current_device() = d; }
bool is_available(const Device& d) { return d.type == Device::cpu; }

Stream default_stream(Device d) { return Stream(0, d); }
Stream new_stream(Device d) {
  static std::atomic<int> next{1};
  return Stream(next++, d);
}
void synchronize() {}
void synchronize(Stream) {}

std::string version() { return "0.31.2"; }

}  // namespace mlx::core
