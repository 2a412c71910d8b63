#include "cpu/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace mlx::core {

namespace {

#if defined(__x86_64__)
// CPUID says what the processor has; XCR0 whether the system saves the
// registers, without which the instructions fault: the 256-bit halves for
// AVX, the mask registers and upper 512-bit state for AVX-512.
VectorLevel detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return VectorLevel::portable;
  }
  bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  if (!(fma && osxsave && avx && f16c)) {
    return VectorLevel::portable;
  }
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u || !__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 5))) {
    return VectorLevel::portable;
  }
  bool avx512f = b & (1u << 16), avx512dq = b & (1u << 17), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
  if (avx512f && avx512dq && avx512bw && avx512vl && (xcr0_lo & 0xE0u) == 0xE0u) {
    return VectorLevel::avx512;
  }
  return VectorLevel::avx2;
}
#else
VectorLevel detect() { return VectorLevel::portable; }
#endif

}  // namespace

VectorLevel cpu_vector_level() {
  static const VectorLevel level = detect();
  return level;
}

}  // namespace mlx::core
