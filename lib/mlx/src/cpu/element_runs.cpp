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
  // The innermost axes that lie one after another make up a run.
  for (; axis >= 0; --axis) {
    if (shape[axis] == 1) {
      continue;
    }
    if (strides[axis] != static_cast<int64_t>(r.run)) {
      break;
    }
    r.run *= static_cast<size_t>(shape[axis]);
  }
  // The axes outside must step as one axis.
  bool stepping = false;
  int64_t next = 0;  // the stride the next axis out must have
  for (; axis >= 0; --axis) {
    if (shape[axis] == 1) {
      continue;
    }
    if (!stepping) {
      r.step = strides[axis];
      stepping = true;
    } else if (strides[axis] != next) {
      return std::nullopt;
    }
    next = strides[axis] * shape[axis];
  }
  if (!stepping) {
    r.run = std::max<size_t>(x.size(), 1);  // dense
    return r;
  }
  if (r.scalar() || r.run >= kShortestRun) {
    return r;
  }
  return std::nullopt;
}

}  // namespace mlx::core
