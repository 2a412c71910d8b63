/*
 * Measures memory read bandwidth by summing a large buffer of 64-bit words on every core this
 * process may use. BandwidthProbe allocates and reads the buffer once in its constructor; Pass
 * times one parallel sweep, and Peak turns the fastest of several sweeps into bytes per second.
 * BM_ReadBandwidth stores its best rate in a file-level value that PeakReadBandwidth returns, so a
 * probe is built there only when that value is empty.
 */
#include "read_bandwidth.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace mlx_bench {

int Cores() {
  cpu_set_t cores;
  return sched_getaffinity(0, sizeof(cores), &cores) == 0 ? std::max(1, CPU_COUNT(&cores)) : 1;
}

BandwidthProbe::BandwidthProbe() {
  const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  // The buffer is at least 1 GiB: a 32 MiB L3 gives 128 MiB, so the 1 GiB floor wins; a sysconf
  // result of 0 or -1 also falls to the floor.
  bytes_ = std::max<std::size_t>(llc > 0 ? 4 * static_cast<std::size_t>(llc) : 0, std::size_t{1} << 30);
  words_ = bytes_ / sizeof(std::uint64_t);
  bytes_ = words_ * sizeof(std::uint64_t);
  data_ = std::make_unique<std::uint64_t[]>(words_);  // zeroed here; pages touched once before timing
  Pass();
}

double BandwidthProbe::Pass() {
  const int threads = Cores();
  std::vector<std::uint64_t> sums(threads);
  std::vector<std::thread> workers;
  const std::uint64_t* data = data_.get();
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Slices run from words_*t/threads to words_*(t+1)/threads, so they cover the buffer with no
      // gap or overlap: 10 words on 3 threads give 0-3, 3-6 and 6-10.
      const std::size_t begin = words_ * t / threads, end = words_ * (t + 1) / threads;
      std::uint64_t s = 0;
      for (std::size_t i = begin; i < end; ++i) s += data[i];
      sums[t] = s;
    });
  }
  for (auto& w : workers) w.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(sums.data());
  return elapsed.count();
}

double BandwidthProbe::Peak(int passes) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) best = std::min(best, Pass());
  return static_cast<double>(bytes_) / best;
}

namespace {

std::optional<double> peak_read_bandwidth;

void BM_ReadBandwidth(benchmark::State& state) {
  BandwidthProbe probe;
  double best = 1e30, total = 0;
  for (auto _ : state) {
    const double seconds = probe.Pass();
    best = std::min(best, seconds);
    total += seconds;
  }
  const double bytes = static_cast<double>(probe.bytes());
  // Keeps the highest rate seen by any run of this benchmark, so a later PeakReadBandwidth call
  // reuses it instead of probing again.
  peak_read_bandwidth = std::max(peak_read_bandwidth.value_or(0.0), bytes / best);
  state.counters["GB_per_s"] = bytes * static_cast<double>(state.iterations()) / total / 1e9;
  state.counters["peak_GB_per_s"] = *peak_read_bandwidth / 1e9;
  state.counters["buffer_MB"] = bytes / 1e6;
  state.counters["cores"] = Cores();
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

double PeakReadBandwidth() {
  if (!peak_read_bandwidth) peak_read_bandwidth = BandwidthProbe().Peak(10);
  return *peak_read_bandwidth;
}

}  // namespace mlx_bench
