// The kernels in AVX-512 (F, BW, DQ, VL); this file alone is built for
// them and runs only where the processor reports them (cpu_features.h).

#if defined(__x86_64__)

#define MLX_KERNEL_TARGET avx512
#include "cpu/x86/avx512/simd_avx512.h"
#include "cpu/product_kernels_impl.h"

namespace mlx::core::kernels {

namespace {

// Weights past this many bytes a call come from memory, not cache.
constexpr size_t kCachedWeightBytes = size_t{1} << 20;

// Half-precision weights stored [k, n] are read faster from memory by the
// AVX2 loops, whose narrower loads wait on fewer lines; from cache (the
// attention's values, say) the wider ones are faster.
void avx512_dense(const DenseProduct& p, size_t batch, size_t n_begin, size_t n_end) {
  if (!p.transposed && p.type != ElementType::float32 && p.batch * p.k * p.n * 2 > kCachedWeightBytes) {
    avx2_dense(p, batch, n_begin, n_end);
  } else {
    avx512::KernelsOf<Avx512Lanes>::dense(p, batch, n_begin, n_end);
  }
}

}  // namespace

const KernelSet avx512_kernels = {&avx512_dense, &avx512::KernelsOf<Avx512Lanes>::quantized,
                                  avx512::kQuantizedBlock<Avx512Lanes>};

}  // namespace mlx::core::kernels

#endif
