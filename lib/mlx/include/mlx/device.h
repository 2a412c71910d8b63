#pragma once

namespace mlx::core {

struct Device {
  enum class DeviceType { cpu, gpu };

  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;

  constexpr Device(DeviceType type, int index = 0) : type(type), index(index) {}

  DeviceType type;
  int index;
};

inline bool operator==(const Device& a, const Device& b) { return a.type == b.type && a.index == b.index; }

// Everything runs on the CPU; a GPU device is accepted and means the CPU.
const Device& default_device();
void set_default_device(const Device& d);
bool is_available(const Device& d);

}  // namespace mlx::core
