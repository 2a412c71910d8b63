/*
 * Holds one constant table for each instruction set built in, and chooses among them.
 * kernel_table_of caps the requested level at the processor's own. kernel_table returns a table a
 * test installed through use_kernel_table, or else the processor's, which is resolved once on the
 * first call. The portable table has no conversion, arithmetic or math entries, so its users fall
 * back to element loops.
 */
#include "cpu/kernel_table.h"

#include <algorithm>
#include <atomic>

#include "cpu/half_blocks.h"
#include "cpu/x86/avx2/math_loops_avx2.h"
#include "cpu/x86/avx512/math_loops_avx512.h"

namespace mlx::core {

namespace {

const KernelTable kPortable{VectorLevel::portable,
                            &kernels::portable_kernels,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

#if defined(__x86_64__)
const KernelTable kAvx2{VectorLevel::avx2,         &kernels::avx2_kernels,     &detail::widen_f16c,
                        &detail::narrow_f16c,      &detail::widen_bfloat_avx2, &detail::narrow_bfloat_avx2,
                        &half_arithmetic_f16c,     &bfloat_arithmetic_avx2,    &detail::sigmoid_avx2,
                        &detail::softmax_rows_avx2};

// The half-precision conversions and float16 arithmetic of AVX2 serve
// here too.
const KernelTable kAvx512{VectorLevel::avx512,         &kernels::avx512_kernels,          &detail::widen_f16c,
                          &detail::narrow_f16c,        &detail::widen_bfloat_avx2,        &detail::narrow_bfloat_avx2,
                          &half_arithmetic_f16c,       &detail::bfloat_arithmetic_avx512, &detail::sigmoid_avx512,
                          &detail::softmax_rows_avx512};
#endif

std::atomic<const KernelTable*> tests_table{nullptr};

}  // namespace

const KernelTable& kernel_table_of(VectorLevel level) {
#if defined(__x86_64__)
  // Relies on the order of VectorLevel: asking for avx512 on an AVX2 processor gives kAvx2. Builds
  // for other than x86-64 always reach kPortable.
  switch (std::min(level, cpu_vector_level())) {
    case VectorLevel::avx512: return kAvx512;
    case VectorLevel::avx2: return kAvx2;
    case VectorLevel::portable: break;
  }
#endif
  (void)level;
  return kPortable;
}

const KernelTable& kernel_table() {
  // A function-local static, so the processor's level is probed once, on the first call.
  static const KernelTable& processor = kernel_table_of(cpu_vector_level());
  // Acquire pairs with the release in use_kernel_table, so a table a test sets is seen whole. The
  // pointer is read on every call.
  const KernelTable* table = tests_table.load(std::memory_order_acquire);
  return table != nullptr ? *table : processor;
}

void use_kernel_table(const KernelTable* table) { tests_table.store(table, std::memory_order_release); }

}  // namespace mlx::core
