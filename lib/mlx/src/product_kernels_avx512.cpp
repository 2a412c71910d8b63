// The kernels in AVX-512 (F, BW, DQ, VL); this file alone is built for
// them and runs only where the processor reports them (cpu_features.h).

#if defined(__x86_64__)

#define MLX_KERNEL_TARGET avx512
#include "simd_avx512.h"
#include "product_kernels_impl.h"

namespace mlx::core::kernels {

const KernelSet avx512_kernels = avx512::KernelsOf<Avx512Lanes>::set;

}  // namespace mlx::core::kernels

#endif
