#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace ilvarort::core {

// One channel of audio between exactly one producer and one consumer thread.
// Positions count samples ever written and read; slot = position & mask.
// Each position sits on its own cache line so the two threads never share one.
class SampleRingBuffer {
 public:
  static constexpr std::uint64_t kStorageSamples = 8192;
  static constexpr std::uint64_t kDefaultCapacity = 2048;

  // Producer: appends n samples when there is room for all of them.
  bool write(const float* samples, std::uint64_t n) {
    const std::uint64_t write = write_pos.load(std::memory_order_relaxed);
    const std::uint64_t read = read_pos.load(std::memory_order_acquire);
    if (free_space_for(write - read) < n) {
      return false;
    }
    const std::uint64_t start = write & kMask;
    if (start + n <= kStorageSamples) {
      std::copy_n(samples, n, storage + start);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        storage[(write + i) & kMask] = samples[i];
      }
    }
    write_pos.store(write + n, std::memory_order_release);
    return true;
  }

  // Consumer: copies min(available, n, limit) samples, zero-fills the rest of
  // destination and returns whether all n were copied.
  bool read_up_to(float* destination, std::uint64_t n, std::uint64_t limit) {
    const std::uint64_t read = read_pos.load(std::memory_order_relaxed);
    const std::uint64_t written = write_pos.load(std::memory_order_acquire);
    const std::uint64_t k = std::min({written - read, n, limit});
    const std::uint64_t start = read & kMask;
    const std::uint64_t first = std::min(k, kStorageSamples - start);
    std::copy_n(storage + start, first, destination);
    std::copy_n(storage, k - first, destination + first);
    std::fill(destination + k, destination + n, 0.0f);
    read_pos.store(read + k, std::memory_order_release);
    return k == n;
  }

  std::uint64_t available() const {
    const std::uint64_t written = write_pos.load(std::memory_order_acquire);
    return written - read_pos.load(std::memory_order_acquire);
  }

  // Producer side: what write() would accept now.
  std::uint64_t free_space() const { return free_space_for(available()); }

  // Producer: capacity is clamped to the storage; lowering it discards nothing.
  void set_capacity(std::uint64_t samples) {
    capacity.store(std::min(samples, kStorageSamples), std::memory_order_relaxed);
  }

  float storage[kStorageSamples] = {};
  alignas(64) std::atomic<std::uint64_t> write_pos{0};
  alignas(64) std::atomic<std::uint64_t> read_pos{0};
  // Written by the producer; a relaxed word so a waiting consumer may read it.
  std::atomic<std::uint64_t> capacity{kDefaultCapacity};

 private:
  static constexpr std::uint64_t kMask = kStorageSamples - 1;

  std::uint64_t free_space_for(std::uint64_t fill) const {
    const std::uint64_t usable = capacity.load(std::memory_order_relaxed);
    return usable < fill ? 0 : usable - fill;
  }
};

}  // namespace ilvarort::core
