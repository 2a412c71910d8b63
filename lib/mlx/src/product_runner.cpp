#include "product_runner.h"

#include <algorithm>

#include "cpu_features.h"
#include "thread_pool.h"

namespace mlx::core {

namespace {

const kernels::KernelSet& active_kernels() {
#if defined(__x86_64__)
  switch (kernel_vector_level()) {
    case VectorLevel::avx512: return kernels::avx512_kernels;
    case VectorLevel::avx2: return kernels::avx2_kernels;
    case VectorLevel::portable: break;
  }
#endif
  return kernels::portable_kernels;
}

size_t element_size(kernels::ElementType t) { return t == kernels::ElementType::float32 ? 4 : 2; }

size_t round_up(size_t v, size_t step) { return (v + step - 1) / step * step; }

// Columns per task: a task must be worth handing to another thread, and
// there are a few tasks per thread, so that threads slowed by other work
// on the machine leave theirs to the others.
size_t columns_per_task(size_t columns, size_t batch, size_t cost_per_column, size_t threads, size_t step) {
  constexpr size_t kLeastTaskCost = size_t{48} << 10;  // about the bytes of weights read
  constexpr size_t kTasksPerThread = 4;
  size_t per = (columns * batch + threads * kTasksPerThread - 1) / (threads * kTasksPerThread);
  per = std::max(per, kLeastTaskCost / std::max<size_t>(cost_per_column, 1));
  return std::min(round_up(std::max<size_t>(per, 1), step), round_up(columns, step));
}

template <typename Kernel>
void split_columns(size_t columns, size_t batch, size_t cost_per_column, size_t step, const Kernel& kernel) {
  if (columns == 0 || batch == 0) {
    return;
  }
  ThreadPool& pool = ThreadPool::shared();
  size_t per = columns_per_task(columns, batch, cost_per_column, pool.threads(), step);
  size_t tasks_per_batch = (columns + per - 1) / per;
  pool.run(batch * tasks_per_batch, [&](size_t i) {
    size_t b = i / tasks_per_batch, n0 = (i % tasks_per_batch) * per;
    kernel(b, n0, std::min(n0 + per, columns));
  });
}

// Attention's products over a short cache, a batch of small products, cost
// less on the calling thread than handing them to the pool and waiting for
// it.
constexpr size_t kInlineMultiplyAdds = size_t{1} << 20;

bool runs_inline(const kernels::DenseProduct& p) {
  return p.batch > 1 && p.batch * p.m * p.n * p.k <= kInlineMultiplyAdds;
}

}  // namespace

void run_product(const kernels::DenseProduct& p) {
  if (p.m == 0) {
    return;
  }
  const kernels::KernelSet& set = active_kernels();
  if (runs_inline(p)) {
    for (size_t b = 0; b < p.batch; ++b) {
      set.dense(p, b, 0, p.n);
    }
    return;
  }
  size_t cost = (p.k + 1) * element_size(p.type) * (1 + p.m / 8);
  split_columns(p.n, p.batch, cost, kernels::kDenseColumnStep,
                [&](size_t b, size_t n0, size_t n1) { set.dense(p, b, n0, n1); });
}

void run_product(const kernels::QuantizedProduct& p) {
  if (p.m == 0) {
    return;
  }
  const kernels::KernelSet& set = active_kernels();
  size_t cost = (p.k * p.bits / 8 + 1) * (1 + p.m / 4);
  split_columns(p.n, 1, cost, set.quantized_column_step,
                [&](size_t, size_t n0, size_t n1) { set.quantized(p, n0, n1); });
}

}  // namespace mlx::core
