#pragma once

// This machine's memory read bandwidth on the cores this process may use,
// the limit the benchmarks' weight-streaming products are measured against.
// Linking read_bandwidth.cpp registers BM_ReadBandwidth.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mlx_bench {

// The cores this process may run on.
int Cores();

// A buffer at least four times the last-level cache, summed as 64-bit
// integers by every core: the loop is bound by memory, not by arithmetic.
class BandwidthProbe {
 public:
  BandwidthProbe();

  std::size_t bytes() const { return bytes_; }

  // One parallel read of the whole buffer; returns its time in seconds.
  double Pass();

  // The best of several passes, in bytes per second: what the bus gives.
  double Peak(int passes);

 private:
  std::size_t bytes_ = 0, words_ = 0;
  std::unique_ptr<std::uint64_t[]> data_;
};

// Bytes per second, measured once per run (by BM_ReadBandwidth or on first
// use); the probe's buffer is freed before the caller goes on.
double PeakReadBandwidth();

}  // namespace mlx_bench
