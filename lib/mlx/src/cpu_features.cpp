/*
 * Decides once whether this processor can run the AVX2, FMA and F16C kernels, and lets callers
 * fall back to the portable kernels at run time. The detection result is cached, while the
 * override is a relaxed atomic read on each use_avx2_kernels call.
 */
#include "cpu_features.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace mlx::core {

namespace {

std::atomic<bool> forced_portable{false};

#if defined(__x86_64__)
// CPUID says what the processor has; XCR0 whether the system saves the
// 256-bit registers, without which AVX instructions fault.
bool detect_avx2_fma_f16c() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return false;
  }
  bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  if (!(fma && osxsave && avx && f16c)) {
    return false;
  }
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1 and 2 of XCR0 show that the system saves SSE and AVX state; both are needed.
  if ((xcr0_lo & 0x6u) != 0x6u) {
    return false;
  }
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    return false;
  }
  // Bit 5 of leaf 7's EBX reports AVX2.
  return b & (1u << 5);
}
#else
bool detect_avx2_fma_f16c() { return false; }
#endif

}  // namespace

bool cpu_has_avx2_kernels() {
  // The static runs CPUID only on the first call, and its initialization is thread-safe.
  static const bool has = detect_avx2_fma_f16c();
  return has;
}

bool use_avx2_kernels() { return cpu_has_avx2_kernels() && !forced_portable.load(std::memory_order_relaxed); }

void force_portable_kernels(bool portable) { forced_portable.store(portable, std::memory_order_relaxed); }

}  // namespace mlx::core
