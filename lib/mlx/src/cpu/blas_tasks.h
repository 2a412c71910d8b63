#pragma once

// BLAS calls on lib/mlx's own threads. OpenBLAS's threads spin for a long
// while after each call and take the cores the pool's workers and the
// caller need next, so OpenBLAS runs on the thread that calls it and a
// call's output is split across the pool instead.

#include <cstddef>

#include "cpu/thread_pool.h"

namespace mlx::core {

// Turns OpenBLAS's own threads off; cheap after the first call.
void use_blas_on_calling_thread();

// Tasks for `count` output rows or columns of `cost_each` multiply-adds:
// one per thread of the pool at most, none smaller than is worth a
// hand-out, and at least one.
size_t blas_block_tasks(size_t count, size_t cost_each);

// Calls task(i, begin, end) for each of `tasks` blocks of [0, count)
// across the pool; the tasks must not throw.
template <typename F>
void split_blas_blocks(size_t count, size_t tasks, const F& task) {
  use_blas_on_calling_thread();
  ThreadPool::shared().run(tasks, [&](size_t i) {
    const size_t begin = count * i / tasks, end = count * (i + 1) / tasks;
    if (end > begin) {
      task(i, begin, end);
    }
  });
}

}  // namespace mlx::core
