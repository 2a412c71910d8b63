#include "cpu/dense_elements.h"

#include <algorithm>
#include <cstring>

#include "core/dispatch.h"
#include "cpu/half_blocks.h"
#include "cpu/thread_pool.h"

namespace mlx::core {

namespace {

// Copies of a layer's cache and larger split across the pool: one thread
// copies at a fraction of the memory's speed. A cache of half a megabyte
// copies in about half the time over every thread as over four.
void copy_bytes(char* dst, const char* src, size_t n) {
  constexpr size_t kLeastPerTask = size_t{32} << 10, kLine = 64;
  ThreadPool& pool = ThreadPool::shared();
  const size_t tasks = std::min(pool.threads(), n / kLeastPerTask);
  if (tasks <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  pool.run(tasks, [&](size_t i) {
    const size_t begin = i == 0 ? 0 : n * i / tasks / kLine * kLine;
    const size_t end = i + 1 == tasks ? n : n * (i + 1) / tasks / kLine * kLine;
    std::memcpy(dst + begin, src + begin, end - begin);
  });
}

}  // namespace

void copy_dense(const array& in, array& out) {
  allocate(out);
  copy_bytes(out.data<char>(), in.data<char>(), std::min(in.nbytes(), out.nbytes()));
}

void share_buffer(const array& in, array& out) {
  auto offset = static_cast<size_t>(in.data<char>() - static_cast<char*>(in.buffer()->ptr));
  out.set_data(in.buffer(), offset);
}

std::vector<float> to_floats(const array& x, const char* where) {
  std::vector<float> v(x.size());
  dispatch_float(x.dtype(), where, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = x.data<T>();
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<float>(p[i]);
    }
  });
  return v;
}

void store_floats(array& out, const float* values, const char* where) {
  allocate(out);
  dispatch_float(out.dtype(), where, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = out.data<T>();
    for (size_t i = 0; i < out.size(); ++i) {
      o[i] = static_cast<T>(values[i]);
    }
  });
}

namespace {

template <typename T>
constexpr bool is_float_or_half_v = std::is_same_v<T, float> || is_half_v<T>;

// Between float32 and the half types through float blocks, in vector form
// where the processor has it; the same values as one by one.
template <typename I, typename O>
void convert_through_floats(const I* x, O* y, size_t n) {
  constexpr size_t kBlock = 512;
  float block[kBlock];
  for (size_t i = 0; i < n; i += kBlock) {
    size_t m = std::min(kBlock, n - i);
    if constexpr (std::is_same_v<I, float>) {
      narrow(x + i, y + i, m);
    } else if constexpr (std::is_same_v<O, float>) {
      widen(x + i, y + i, m);
    } else {
      widen(x + i, block, m);
      narrow(block, y + i, m);
    }
  }
}

}  // namespace

void convert_elements(const array& in, array& out, const char* where) {
  allocate(out);
  size_t step = in.size() == 1 ? 0 : 1;
  dispatch_all(in.dtype(), where, [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    dispatch_all(out.dtype(), where, [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      const I* x = in.data<I>();
      O* y = out.data<O>();
      if constexpr (is_float_or_half_v<I> && is_float_or_half_v<O> && !std::is_same_v<I, O>) {
        if (step == 1) {
          convert_through_floats(x, y, out.size());
          return;
        }
      }
      for (size_t i = 0; i < out.size(); ++i) {
        y[i] = convert_value<O>(x[i * step]);
      }
    });
  });
}

}  // namespace mlx::core
