#pragma once

// Operands of element-wise operations read where they lie: a broadcast
// or a slice is a view, and copying it dense for each reader costs an
// allocation and a pass over memory for every node it feeds. An operand
// whose elements, in the output's order, form runs of contiguous memory at
// a fixed step is read in place; the kernels see dense pieces of it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "mlx/array.h"

namespace mlx::core {

// An operand's elements in output order: the i-th run of `run` contiguous
// elements starts `step` elements after the (i-1)-th. Dense memory is one
// run; a broadcast scalar is one element repeated (run 1, step 0).
struct ElementRuns {
  const char* data = nullptr;
  size_t itemsize = 0;
  size_t run = 0;
  int64_t step = 0;

  bool scalar() const { return run == 1 && step == 0; }
};

// The runs of a view, which element_runs hands on.
std::optional<ElementRuns> view_element_runs(const array& x);

// x's layout as runs, where it has one that pieces can read without
// falling to a few elements at a time; nothing otherwise. Inline for the
// dense operands of most nodes, so the result stays in registers.
inline std::optional<ElementRuns> element_runs(const array& x) {
  if (x.is_row_contiguous()) {
    return ElementRuns{x.data<char>(), x.itemsize(), std::max<size_t>(x.size(), 1), 0};
  }
  return view_element_runs(x);
}

// count copies of the element at x (of 1, 2, 4 or 8 bytes) side by side.
void repeat_element(const char* x, size_t itemsize, char* out, size_t count);

// Calls body(pointers, offset, count) for consecutive pieces of an output
// of n elements, where pointers[k] addresses count dense elements of
// operand k for output elements [offset, offset + count). A scalar
// operand is given as a block of repeated copies.
template <size_t N, typename Body>
void for_each_piece(const std::array<ElementRuns, N>& operands, size_t n, Body body) {
  constexpr size_t kScalarBlock = 256;
  alignas(64) char repeated[N][kScalarBlock * 8];
  const size_t copies = std::min(kScalarBlock, n);
  for (size_t k = 0; k < N; ++k) {
    if (operands[k].scalar() && n > 1) {
      repeat_element(operands[k].data, operands[k].itemsize, repeated[k], copies);
    }
  }
  std::array<const char*, N> pointers;
  for (size_t offset = 0; offset < n;) {
    size_t count = n - offset;
    for (size_t k = 0; k < N; ++k) {
      const ElementRuns& op = operands[k];
      if (op.scalar() && n > 1) {
        pointers[k] = repeated[k];
        count = std::min(count, kScalarBlock);
        continue;
      }
      size_t within = offset % op.run;
      pointers[k] = op.data + (static_cast<int64_t>(offset / op.run) * op.step + static_cast<int64_t>(within)) *
                                  static_cast<int64_t>(op.itemsize);
      count = std::min(count, op.run - within);
    }
    body(pointers, offset, count);
    offset += count;
  }
}

}  // namespace mlx::core
