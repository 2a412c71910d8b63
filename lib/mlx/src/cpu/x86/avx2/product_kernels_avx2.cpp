// The kernels in AVX2, FMA and F16C; this file alone is built for them
// and runs only where the processor reports them (cpu_features.h).

#if defined(__x86_64__)

#define MLX_KERNEL_TARGET avx2
#include "cpu/x86/avx2/simd_avx2.h"
#include "cpu/product_kernels_impl.h"

namespace mlx::core::kernels {

const KernelSet avx2_kernels = avx2::KernelsOf<Avx2Lanes>::set;

void avx2_dense(const DenseProduct& p, size_t batch, size_t n_begin, size_t n_end) {
  avx2::KernelsOf<Avx2Lanes>::dense(p, batch, n_begin, n_end);
}

}  // namespace mlx::core::kernels

#endif
