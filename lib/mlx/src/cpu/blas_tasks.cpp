#include "cpu/blas_tasks.h"

#include <algorithm>
#include <mutex>

extern "C" void openblas_set_num_threads(int threads);

namespace mlx::core {

void use_blas_on_calling_thread() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

size_t blas_block_tasks(size_t count, size_t cost_each) {
  // A few tenths of a millisecond: each task packs one operand whole for
  // BLAS, which smaller tasks would not earn back.
  constexpr size_t kLeastTaskCost = size_t{1} << 24;
  const size_t worth = count * std::max<size_t>(cost_each, 1) / kLeastTaskCost;
  return std::clamp<size_t>(std::min(worth, ThreadPool::shared().threads()), 1, std::max<size_t>(count, 1));
}

}  // namespace mlx::core
