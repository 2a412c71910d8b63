#pragma once

// Element-wise work split across the pool where each task earns its
// hand-out: a thread's share of a few thousand exponentials takes a few
// microseconds, the hand-out about one.

#include <algorithm>
#include <cstddef>

#include "cpu/thread_pool.h"

namespace mlx::core {

// Tasks for n elements, none of fewer than `least`: one a thread at
// most, and at least one.
inline size_t element_tasks(size_t n, size_t least) {
  return std::clamp<size_t>(n / std::max<size_t>(least, 1), 1, ThreadPool::shared().threads());
}

// Calls body(task, begin, end) for each of `tasks` blocks that cover
// [0, n) once, each starting at a multiple of `step`; one task runs on the
// calling thread alone. body must not throw.
template <typename F>
void split_elements(size_t n, size_t tasks, size_t step, const F& body) {
  if (tasks <= 1) {
    body(size_t{0}, size_t{0}, n);
    return;
  }
  ThreadPool::shared().run(tasks, [&](size_t i) {
    const size_t begin = i == 0 ? 0 : n * i / tasks / step * step;
    const size_t end = i + 1 == tasks ? n : n * (i + 1) / tasks / step * step;
    if (end > begin) {
      body(i, begin, end);
    }
  });
}

}  // namespace mlx::core
