// The kernels in plain C++, for every processor.

#define MLX_KERNEL_TARGET portable
#include "cpu/portable/simd_portable.h"
#include "cpu/product_kernels_impl.h"

namespace mlx::core::kernels {

const KernelSet portable_kernels = portable::KernelsOf<PortableLanes>::set;

}  // namespace mlx::core::kernels
