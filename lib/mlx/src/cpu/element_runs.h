#pragma once

// Operands of element-wise operations read where they lie: a broadcast
// or a slice is a view, and copying it dense for each reader costs an
// allocation and a pass over memory for every node it feeds. An operand
// whose elements, in the output's order, form runs of contiguous memory at
// a fixed step is read in place; the kernels see dense pieces of it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "mlx/array.h"

namespace mlx::core {

// An operand's elements in output order: runs of `run` contiguous
// elements, each `step` elements after the one before; after
// `runs_per_group` runs, the next starts `group_step` after the first of
// the group. Where `repeats`, a run is one element given `run` times.
// Dense memory is one run; a broadcast scalar is one element repeated
// (run 1, step 0).
struct ElementRuns {
  const char* data = nullptr;
  size_t itemsize = 0;
  size_t run = 0;
  int64_t step = 0;
  size_t runs_per_group = SIZE_MAX;
  int64_t group_step = 0;
  bool repeats = false;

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
// operand k for output elements [offset, offset + count). A repeated
// element is given as a block of copies.
template <size_t N, typename Body>
void for_each_piece(const std::array<ElementRuns, N>& operands, size_t n, Body body) {
  constexpr size_t kRepeatBlock = 256;
  alignas(64) char repeated[N][kRepeatBlock * 8];
  // Where each operand stands, followed run by run: no division per piece.
  struct Cursor {
    ElementRuns op;
    const char* group;
    const char* run;
    size_t within = 0;       // elements of the run behind
    size_t runs = 0;         // runs of the group behind
    const char* filled = nullptr;  // the element `repeated` holds copies of
  };
  std::array<Cursor, N> at;
  for (size_t k = 0; k < N; ++k) {
    at[k].op = operands[k];
    at[k].group = at[k].run = operands[k].data;
    if (operands[k].scalar() && n > 1) {
      at[k].op.repeats = true;
      at[k].op.run = n;
    }
  }
  std::array<const char*, N> pointers;
  for (size_t offset = 0; offset < n;) {
    size_t count = n - offset;
    for (size_t k = 0; k < N; ++k) {
      Cursor& c = at[k];
      if (c.op.repeats) {
        if (c.filled != c.run) {
          repeat_element(c.run, c.op.itemsize, repeated[k], std::min(kRepeatBlock, c.op.run));
          c.filled = c.run;
        }
        pointers[k] = repeated[k];
        count = std::min(count, kRepeatBlock);
      } else {
        pointers[k] = c.run + static_cast<int64_t>(c.within * c.op.itemsize);
      }
      count = std::min(count, c.op.run - c.within);
    }
    body(pointers, offset, count);
    offset += count;
    if (offset == n) {
      break;
    }
    for (size_t k = 0; k < N; ++k) {
      Cursor& c = at[k];
      c.within += count;
      if (c.within < c.op.run) {
        continue;
      }
      c.within = 0;
      const auto bytes = static_cast<int64_t>(c.op.itemsize);
      if (++c.runs == c.op.runs_per_group) {
        c.runs = 0;
        c.group += c.op.group_step * bytes;
        c.run = c.group;
      } else {
        c.run += c.op.step * bytes;
      }
    }
  }
}

}  // namespace mlx::core
