#include "cpu/element_runs.h"

#include "core/dispatch.h"

namespace mlx::core {

namespace {

// Shorter runs cost more in calls than a dense copy saves.
constexpr size_t kShortestRun = 8;

}  // namespace

void repeat_element(const char* x, size_t itemsize, char* out, size_t count) {
  dispatch_bytes(itemsize, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T v;
    std::memcpy(&v, x, sizeof v);
    std::fill_n(reinterpret_cast<T*>(out), count, v);
  });
}

std::optional<ElementRuns> view_element_runs(const array& x) {
  ElementRuns r{x.data<char>(), x.itemsize(), 1, 0};
  const Shape& shape = x.shape();
  const Strides& strides = x.strides();
  int axis = static_cast<int>(shape.size()) - 1;
  // Innermost axes that broadcast repeat each element; else the innermost
  // axes that lie one after another make up a run.
  for (; axis >= 0 && (shape[axis] == 1 || strides[axis] == 0); --axis) {
    r.run *= static_cast<size_t>(shape[axis]);
  }
  if (axis < 0) {
    return ElementRuns{x.data<char>(), x.itemsize(), 1, 0};  // one element
  }
  r.repeats = r.run > 1;
  for (; !r.repeats && axis >= 0; --axis) {
    if (shape[axis] == 1) {
      continue;
    }
    if (strides[axis] != static_cast<int64_t>(r.run)) {
      break;
    }
    r.run *= static_cast<size_t>(shape[axis]);
  }
  // The axes outside must step as one axis, or as two: runs in groups.
  int levels = 0;
  size_t runs = 1;   // of the level being read
  int64_t next = 0;  // the stride the next axis out must have to join it
  for (; axis >= 0; --axis) {
    if (shape[axis] == 1) {
      continue;
    }
    if (levels == 0 || strides[axis] != next) {
      if (levels == 2) {
        return std::nullopt;
      }
      if (++levels == 1) {
        r.step = strides[axis];
      } else {
        r.runs_per_group = runs;
        r.group_step = strides[axis];
      }
      runs = 1;
    }
    runs *= static_cast<size_t>(shape[axis]);
    next = strides[axis] * shape[axis];
  }
  if (levels == 0) {
    r.run = std::max<size_t>(x.size(), 1);  // dense
    return r;
  }
  if (r.run >= kShortestRun) {
    return r;
  }
  return std::nullopt;
}

}  // namespace mlx::core
