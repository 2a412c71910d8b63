/*
 * Implements CPU evaluation for the reduction-style primitives: Reduce (sum, product, max, min,
 * and, or over chosen axes), ArgReduce, Scan, the sort and partition family, Softmax and
 * LogSumExp. Reduce first tries a sum-only path that reads a dense operand as [outer, length,
 * inner] in place. Every other reduction goes through to_rows, which lays the operand out so each
 * output element owns one run of `length` values, copying only when the reduced axes are not
 * already the trailing ones. Each eval checks the output's shape and dtype, calls allocate(out)
 * and then dispatches on element type. Float32 and half inputs take vector or key-sorting paths,
 * and rows holding a NaN fall back to the element-by-element code so the NaN results stay the
 * same.
 */
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/element_tasks.h"
#include "cpu/float_radix_sort.h"
#include "cpu/half_blocks.h"
#include "cpu/kernel_table.h"
#include "cpu/math_dispatch.h"
#include "cpu/math_functions.h"

namespace mlx::core {

namespace {

// The operand's elements arranged so that the given axes come last and
// each output element owns one contiguous row of `length` values.
struct Rows {
  // Holds the rearranged copy when one is made; stays empty when data points straight into the
  // operand.
  std::vector<char> storage;
  // Points into storage or into the operand's buffer. Moving a Rows keeps the vector's heap
  // buffer, so data stays valid, but a copy would still point at the source's storage.
  const char* data = nullptr;
  // Product of the kept extents, which is the number of output elements.
  size_t count = 0;
  // Product of the reduced extents; it stays 1 when no axis is reduced.
  size_t length = 1;
};

// The axes are taken by value because they are normalized in place. A duplicate axis only sets its
// flag twice, so it is counted once in length.
Rows to_rows(const array& in, std::vector<int> axes, const char* name) {
  int nd = static_cast<int>(in.ndim());
  std::vector<bool> reduced(nd, false);
  for (int& a : axes) {
    a = normalize_axis(a, nd, name);
    reduced[a] = true;
  }
  Rows r;
  std::vector<int> order;
  // Kept axes come first in ascending order, then the reduced axes in ascending order.
  for (int i = 0; i < nd; ++i) {
    if (!reduced[i]) {
      order.push_back(i);
    }
  }
  for (int i = 0; i < nd; ++i) {
    if (reduced[i]) {
      order.push_back(i);
      r.length *= in.shape()[i];
    }
  }
  r.count = 1;
  for (int i = 0; i < nd; ++i) {
    if (!reduced[i]) {
      r.count *= in.shape()[i];
    }
  }
  // For shape [2,3,4] and axes {2}, order is [0,1,2], so the operand's buffer is used with count 6
  // and length 4. For axes {0}, order is [1,2,0], which is unsorted, so the elements are copied as
  // shape [3,4,2] with count 12 and length 2.
  bool in_order = std::is_sorted(order.begin(), order.end());
  if (in_order) {
    r.data = in.data<char>();
    return r;
  }
  Shape shape;
  Strides src;
  for (int a : order) {
    shape.push_back(in.shape()[a]);
    src.push_back(in.strides()[a]);
  }
  r.storage.resize(in.nbytes());
  // The strides are permuted alongside the shape, so the copy walks the source in the new axis
  // order and writes it row-major.
  copy_collapsed(in.data<char>(), src, r.storage.data(), row_major_strides(shape), shape, in.itemsize());
  r.data = r.storage.data();
  return r;
}

// The output must keep the operand's rank, with every reduced axis at extent 1 and every other
// axis unchanged.
void check_kept_shape(const array& in, const array& out, const std::vector<int>& axes, const char* name) {
  if (in.ndim() != out.ndim()) {
    fail(name, "Output rank does not match the operand.");
  }
  int nd = static_cast<int>(in.ndim());
  std::vector<bool> reduced(nd, false);
  for (int a : axes) {
    reduced[normalize_axis(a, nd, name)] = true;
  }
  for (int i = 0; i < nd; ++i) {
    if (out.shape()[i] != (reduced[i] ? 1 : in.shape()[i])) {
      fail(name, "Output shape does not match the reduction.");
    }
  }
}

// This is the identity for max. For floats it is negative infinity cast through float, so the half
// types get their own -inf; integers get their lowest value.
template <typename T>
T lowest_value() {
  if constexpr (is_float_v<T>) {
    return static_cast<T>(-std::numeric_limits<float>::infinity());
  } else {
    return std::numeric_limits<T>::lowest();
  }
}

template <typename T>
T highest_value() {
  if constexpr (is_float_v<T>) {
    return static_cast<T>(std::numeric_limits<float>::infinity());
  } else {
    return std::numeric_limits<T>::max();
  }
}

// One step of a sum into O, kept in O's compute type.
template <typename O, typename I>
compute_t<O> add_to_sum(compute_t<O> acc, I value) {
  using C = compute_t<O>;
  // For bool, the sum is a logical or, so any nonzero element makes the result true.
  if constexpr (std::is_same_v<C, bool>) {
    return acc || convert_value<bool>(value);
  } else if constexpr (std::is_integral_v<C> && std::is_signed_v<C>) {
    using U = std::make_unsigned_t<C>;
    // Signed sums go through the unsigned type so that overflow wraps instead of being undefined:
    // for int32, INT32_MAX + 1 gives INT32_MIN.
    return static_cast<C>(static_cast<U>(acc) + static_cast<U>(convert_value<C>(value)));
  } else {
    // Half sums round at every step, as MLX's CPU kernel does.
    return static_cast<C>(static_cast<O>(acc + convert_value<O>(value)));
  }
}

// Count rows summed in order side by side: their chains of adds wait on
// nothing of each other's, and with the count fixed the sums stay in
// registers.
template <size_t Count, typename I, typename O>
void sum_rows_together(const I* row, size_t length, O* out) {
  using C = compute_t<O>;
  // Zero-initialized, which is the identity for a sum (false for bool).
  C acc[Count] = {};
  for (size_t i = 0; i < length; ++i) {
    for (size_t k = 0; k < Count; ++k) {
      // Row k starts k * length values in. The inner loop takes one step of every row before
      // moving on, so the adds are interleaved.
      acc[k] = add_to_sum<O>(acc[k], row[k * length + i]);
    }
  }
  for (size_t k = 0; k < Count; ++k) {
    out[k] = static_cast<O>(acc[k]);
  }
}

// Turns a runtime count into the template argument: each fold term tests one value of Less + 1
// from 1 to 8, and only the matching one runs. A count of 3 calls sum_rows_together<3>.
template <typename I, typename O, size_t... Less>
void sum_rows_together(size_t count, const I* row, size_t length, O* out, std::index_sequence<Less...>) {
  ((count == Less + 1 ? sum_rows_together<Less + 1>(row, length, out) : void()), ...);
}

// Each row summed in order, up to eight rows side by side.
template <typename I, typename O>
void sum_rows(const Rows& rows, O* out) {
  constexpr size_t kSideBySide = 8;
  const I* x = reinterpret_cast<const I*>(rows.data);
  // With 19 rows, the blocks hold 8, 8 and 3 rows. count is never 0 because first < rows.count.
  for (size_t first = 0; first < rows.count; first += kSideBySide) {
    const size_t count = std::min(kSideBySide, rows.count - first);
    sum_rows_together(count, x + first * rows.length, rows.length, out + first,
                      std::make_index_sequence<kSideBySide>{});
  }
}

// Sums go to sum_rows. Every other type reduces one row at a time, and an empty row yields that
// type's identity.
template <typename I, typename O>
void reduce_rows(ReduceType type, const Rows& rows, O* out) {
  const I* x = reinterpret_cast<const I*>(rows.data);
  using C = compute_t<O>;
  if (type == ReduceType::Sum) {
    sum_rows<I>(rows, out);
    return;
  }
  for (size_t r = 0; r < rows.count; ++r) {
    const I* row = x + r * rows.length;
    switch (type) {
      // Unreachable here, because sums returned above; the case keeps the switch complete.
      case ReduceType::Sum: break;
      case ReduceType::Prod: {
        // Starts at 1, which is true for bool.
        C acc = C(1);
        for (size_t i = 0; i < rows.length; ++i) {
          if constexpr (std::is_same_v<C, bool>) {
            acc = acc && convert_value<bool>(row[i]);
          } else if constexpr (std::is_integral_v<C>) {
            using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
            // U is at least as wide as unsigned, so small types are not promoted to int before
            // multiplying. For uint16, 65535 * 65535 would overflow int, but in unsigned it wraps.
            acc = static_cast<C>(static_cast<U>(acc) * static_cast<U>(convert_value<C>(row[i])));
          } else {
            // As with sums, a float product rounds to O at every step.
            acc = static_cast<C>(static_cast<O>(acc * convert_value<O>(row[i])));
          }
        }
        out[r] = static_cast<O>(acc);
        break;
      }
      case ReduceType::Max:
      case ReduceType::Min: {
        bool is_max = type == ReduceType::Max;
        // With no elements, the result is this starting value: -inf for a float max, the type's
        // max for an integer min.
        O acc = is_max ? lowest_value<O>() : highest_value<O>();
        for (size_t i = 0; i < rows.length; ++i) {
          O v = convert_value<O>(row[i]);
          if constexpr (is_float_v<O>) {
            // The first NaN ends the row and makes the result NaN, whatever comes after it.
            if (std::isnan(static_cast<C>(v))) {
              acc = static_cast<O>(std::numeric_limits<C>::quiet_NaN());  // MLX's own NaN, not the operand's
              break;
            }
          }
          // A strict comparison, so an element equal to the current best does not replace it.
          if (is_max ? (C(v) > C(acc)) : (C(v) < C(acc))) {
            acc = v;
          }
        }
        out[r] = acc;
        break;
      }
      case ReduceType::And:
      case ReduceType::Or: {
        bool is_and = type == ReduceType::And;
        // And starts at true and Or at false. Each element counts as true when it converts to a
        // nonzero bool.
        bool acc = is_and;
        for (size_t i = 0; i < rows.length; ++i) {
          bool v = convert_value<bool>(row[i]);
          acc = is_and ? (acc && v) : (acc || v);
        }
        out[r] = convert_value<O>(acc);
        break;
      }
    }
  }
}

// acc + v rounded to bfloat16 as add_to_sum rounds it, without the branch
// that keeps the loop from running as a vector: acc and v have no low bits
// set, so neither has a NaN whose rounding could carry, and the final
// conversion makes any NaN MLX's one.
inline float rounded_bfloat_sum(float acc, bfloat16_t v) {
  // The sum of acc and v in float, before rounding.
  uint32_t u = std::bit_cast<uint32_t>(acc + static_cast<float>(v));
  // Rounds to nearest even on the upper 16 bits. If the low half is exactly 0x8000 and the kept
  // low bit is 0, adding 0x7FFF does not carry and the value rounds down; if the kept bit is 1,
  // adding 0x8000 carries and it rounds up.
  u += 0x7FFFu + ((u >> 16) & 1u);
  return std::bit_cast<float>(u & 0xFFFF0000u);
}

// Dense x as [outer, length, inner], summed over its middle axis: each
// output element adds its values in the order its row would, without the
// row's transposed copy, a whole inner stretch at a time, in vector form
// (the lanes take the same steps).
template <typename I, typename O>
void sum_middle_axis(const I* x, size_t outer, size_t length, size_t inner, O* out) {
  using C = compute_t<O>;
  // Bools as bytes: a vector of them has no data().
  std::vector<std::conditional_t<std::is_same_v<C, bool>, char, C>> sums(inner);
  auto* acc = sums.data();
  run_math_loop([&]() __attribute__((always_inline)) {
    for (size_t o = 0; o < outer; ++o) {
      for (size_t j = 0; j < inner; ++j) {
        // The running sums are reset for each outer block, so the sums buffer only needs inner
        // entries.
        acc[j] = C(0);
      }
      for (size_t i = 0; i < length; ++i) {
        // For shape [2,3,4] reduced over axis 1 (outer 2, length 3, inner 4), out[o*4+j] adds
        // x[(o*3+i)*4+j] for i = 0, 1, 2 in that order, the same order as that element's row from
        // to_rows.
        const I* stretch = x + (o * length + i) * inner;
        for (size_t j = 0; j < inner; ++j) {
          if constexpr (std::is_same_v<I, bfloat16_t> && std::is_same_v<O, bfloat16_t>) {
            acc[j] = rounded_bfloat_sum(acc[j], stretch[j]);
          } else {
            acc[j] = add_to_sum<O>(acc[j], stretch[j]);
          }
        }
      }
      for (size_t j = 0; j < inner; ++j) {
        out[o * inner + j] = static_cast<O>(acc[j]);
      }
    }
  });
}

// For a sum over neighbouring axes before the last of a dense operand: the
// operand as [outer, length, inner].
struct MiddleAxes {
  size_t outer = 1, length = 1, inner = 1;
};

// Returns nothing unless the reduced axes are non-empty, the operand is row-contiguous, the last
// axis is not reduced, and the axes form one consecutive run. For shape [2,3,4,5] and axes {1,2},
// it gives outer 2, length 12, inner 5; axes {1,3} or {0,2} give nothing.
std::optional<MiddleAxes> middle_axes(const array& in, std::vector<int> axes, const char* name) {
  const int nd = static_cast<int>(in.ndim());
  for (int& a : axes) {
    a = normalize_axis(a, nd, name);
  }
  std::sort(axes.begin(), axes.end());
  // Duplicates are removed first so the run check counts each axis once: {1,1,2} becomes {1,2}.
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  if (axes.empty() || !in.is_row_contiguous() || axes.back() == nd - 1 ||
      axes.back() - axes.front() + 1 != static_cast<int>(axes.size())) {
    return std::nullopt;
  }
  MiddleAxes m;
  // Extents before the run multiply into outer, those inside it into length, and those after it
  // into inner.
  for (int i = 0; i < nd; ++i) {
    const auto extent = static_cast<size_t>(in.shape()[i]);
    (i < axes.front() ? m.outer : i <= axes.back() ? m.length : m.inner) *= extent;
  }
  return m;
}

// NaNs sort after every number and are never less than each other, so they all collect at the end
// of a sort.
template <typename T>
bool less_nan_last(T a, T b) {
  using C = compute_t<T>;
  if constexpr (is_float_v<T>) {
    C x = C(a), y = C(b);
    if (std::isnan(x)) {
      return false;
    }
    if (std::isnan(y)) {
      return true;
    }
    return x < y;
  } else {
    return a < b;
  }
}

}  // namespace

// Complex operands or outputs are rejected before any work is done.
void Reduce::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_kept_shape(in, out, axes_, name());
  if (in.dtype() == complex64 || out.dtype() == complex64) {
    fail(name(), "Complex reductions are not supported.");
  }
  // Only sums can take the in-place middle-axes path; every other type, and any sum that fails
  // middle_axes' tests, goes through rows.
  if (std::optional<MiddleAxes> m = type_ == ReduceType::Sum ? middle_axes(in, axes_, name()) : std::nullopt) {
    allocate(out);
    dispatch_real(in.dtype(), name(), [&](auto in_tag) {
      using I = typename decltype(in_tag)::type;
      dispatch_real(out.dtype(), name(), [&](auto out_tag) {
        using O = typename decltype(out_tag)::type;
        sum_middle_axis<I, O>(in.data<I>(), m->outer, m->length, m->inner, out.data<O>());
      });
    });
    return;
  }
  // Built before the output is allocated; any copy it makes is read by reduce_rows.
  Rows rows = to_rows(in, axes_, name());
  allocate(out);
  dispatch_real(in.dtype(), name(), [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    dispatch_real(out.dtype(), name(), [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      reduce_rows<I, O>(type_, rows, out.data<O>());
    });
  });
}

// Every listed axis becomes extent 1, and a repeated axis simply sets the same entry again.
std::vector<Shape> Reduce::output_shapes(const std::vector<array>& inputs) const {
  Shape s = inputs[0].shape();
  for (int a : axes_) {
    s[normalize_axis(a, static_cast<int>(s.size()), name())] = 1;
  }
  return {s};
}

namespace {

// The index of the first largest (or smallest) element of a row, or of
// its first NaN.
template <typename T>
uint32_t best_index_one_by_one(const T* row, size_t n, bool is_max) {
  using C = compute_t<T>;
  uint32_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    C v = C(row[i]), b = C(row[best]);
    bool better = is_max ? v > b : v < b;
    if constexpr (is_float_v<T>) {
      // A NaN replaces a non-NaN best. Once the best is NaN nothing replaces it, so the first NaN
      // wins: for a max over [3, 7, 7, NaN, NaN] the answer is 3.
      better = better || (std::isnan(v) && !std::isnan(b));
    }
    if (better) {
      best = static_cast<uint32_t>(i);
    }
  }
  return best;
}

// The same for a row of floats without NaN, as a vector: each of eight
// lanes keeps its first best value and that value's index. Nothing when
// the row holds a NaN.
std::optional<uint32_t> best_index_in_lanes(const float* v, size_t n, bool is_max) {
  typedef float Floats __attribute__((vector_size(32)));
  typedef int32_t Ints __attribute__((vector_size(32)));
  constexpr size_t kLanes = sizeof(Floats) / sizeof(float);
  // Rows shorter than one vector take the caller's fallback. The upper bound keeps every index
  // representable in the int32 lanes.
  if (n < kLanes || n > INT32_MAX) {
    return std::nullopt;
  }
  bool nan = false;
  float best_value = 0.0f;
  size_t best = 0, i = kLanes;
  run_math_loop([&]() __attribute__((always_inline)) {
    Floats best_values;
    std::memcpy(&best_values, v, sizeof best_values);
    // x != x is all ones exactly in the lanes holding a NaN; seen accumulates these across the
    // whole row.
    Ints seen = best_values != best_values;
    Ints lane_index = {0, 1, 2, 3, 4, 5, 6, 7}, index = lane_index;
    for (; i + kLanes <= n; i += kLanes) {
      Floats x;
      std::memcpy(&x, v + i, sizeof x);
      seen |= x != x;
      Ints better = is_max ? x > best_values : x < best_values;
      best_values = better ? x : best_values;
      // Lane l of the block starting at i holds element i + l, so that is the index it records.
      index = better ? lane_index + static_cast<int32_t>(i) : index;
    }
    // Merges the eight lanes: a better value wins, and an equal value wins only with a smaller
    // index, so the first best overall survives.
    best_value = best_values[0];
    best = static_cast<size_t>(index[0]);
    for (size_t j = 0; j < kLanes; ++j) {
      nan = nan || seen[j] != 0;
      float b = best_values[j];
      size_t at = static_cast<size_t>(index[j]);
      if ((is_max ? b > best_value : b < best_value) || (b == best_value && at < best)) {
        best_value = b;
        best = at;
      }
    }
  });
  // Leftover elements after the last full block are compared one by one. They all come after the
  // vector part, so the strict comparison keeps the earlier index on a tie. For n = 19, the vector
  // part covers 0 to 15 and this loop covers 16 to 18.
  for (; i < n; ++i) {
    nan = nan || std::isnan(v[i]);
    if (is_max ? v[i] > best_value : v[i] < best_value) {
      best_value = v[i];
      best = i;
    }
  }
  // Any NaN makes the caller search again one by one, which returns the first NaN's index.
  if (nan) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(best);
}

}  // namespace

// The output holds uint32 indices along the reduced axis, one per row from to_rows.
void ArgReduce::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_kept_shape(in, out, {axis_}, name());
  if (out.dtype() != uint32) {
    fail(name(), "Output must be uint32.");
  }
  Rows rows = to_rows(in, {axis_}, name());
  allocate(out);
  uint32_t* o = out.data<uint32_t>();
  bool is_max = type_ == ArgReduceType::ArgMax;
  dispatch_real(in.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = reinterpret_cast<const T*>(rows.data);
    // One float buffer, reused by every half-type row.
    std::vector<float> widened;
    for (size_t r = 0; r < rows.count; ++r) {
      const T* row = x + r * rows.length;
      std::optional<uint32_t> best;
      // Float rows are searched in vector form directly. Half rows are first converted through
      // widen into the float buffer. Other element types get no vector attempt.
      if constexpr (std::is_same_v<T, float>) {
        best = best_index_in_lanes(row, rows.length, is_max);
      } else if constexpr (is_half_v<T>) {
        widened.resize(rows.length);
        widen(row, widened.data(), rows.length);
        best = best_index_in_lanes(widened.data(), rows.length, is_max);
      }
      // An empty result, from a short row, a NaN or a type without the vector path, falls back to
      // the one-by-one search.
      o[r] = best ? *best : best_index_one_by_one(row, rows.length, is_max);
    }
  });
}

std::vector<Shape> ArgReduce::output_shapes(const std::vector<array>& inputs) const {
  Shape s = inputs[0].shape();
  s[normalize_axis(axis_, static_cast<int>(s.size()), name())] = 1;
  return {s};
}

// The output has the operand's shape. Element (o, k, i) lies at o*length*inner + k*inner + i; for
// shape [2,3,4] scanned over axis 1, element (1,2,3) is at 12 + 8 + 3 = 23.
void Scan::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  if (in.shape() != out.shape()) {
    fail(name(), "Output shape does not match the operand.");
  }
  int axis = normalize_axis(axis_, static_cast<int>(in.ndim()), name());
  AxisSplit s = split_at_axis(in.shape(), axis);
  allocate(out);
  dispatch_real(in.dtype(), name(), [&](auto in_tag) {
    using I = typename decltype(in_tag)::type;
    dispatch_real(out.dtype(), name(), [&](auto out_tag) {
      using O = typename decltype(out_tag)::type;
      using C = compute_t<O>;
      const I* x = in.data<I>();
      O* y = out.data<O>();
      auto combine = [&](C acc, C v) -> C {
        switch (type_) {
          case ScanType::Sum:
            if constexpr (std::is_same_v<C, bool>) {
              return acc || v;
            } else if constexpr (std::is_integral_v<C>) {
              using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
              return static_cast<C>(static_cast<U>(acc) + static_cast<U>(v));
            } else {
              // Unlike the Reduce sum, a float scan keeps the running value in C and rounds to O
              // only when storing.
              return acc + v;
            }
          case ScanType::Prod:
            if constexpr (std::is_same_v<C, bool>) {
              return acc && v;
            } else if constexpr (std::is_integral_v<C>) {
              using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
              return static_cast<C>(static_cast<U>(acc) * static_cast<U>(v));
            } else {
              return acc * v;
            }
          case ScanType::Max: return v > acc ? v : acc;
          case ScanType::Min: return v < acc ? v : acc;
          case ScanType::LogAddExp:
            if constexpr (std::is_floating_point_v<C>) {
              return logaddexp_value<O>(acc, v);
            } else {
              return acc;
            }
        }
        return acc;
      };
      C init;
      switch (type_) {
        case ScanType::Sum: init = C(0); break;
        case ScanType::Prod: init = C(1); break;
        case ScanType::Max: init = C(lowest_value<O>()); break;
        case ScanType::Min: init = C(highest_value<O>()); break;
        // LogAddExp starts from lowest_value, which is -inf for floats.
        default: init = C(lowest_value<O>()); break;
      }
      for (size_t o = 0; o < s.outer; ++o) {
        for (size_t i = 0; i < s.inner; ++i) {
          // The first element of the column for one (o, i) pair; later elements along the axis are
          // inner apart.
          size_t base = o * s.length * s.inner + i;
          C acc = init;
          for (size_t k = 0; k < s.length; ++k) {
            // With reverse set, k runs from the column's end, so kk walks the axis backwards.
            size_t kk = reverse_ ? s.length - 1 - k : k;
            size_t idx = base + kk * s.inner;
            C v = C(convert_value<O>(x[idx]));
            // Inclusive stores the running value after combining; exclusive stores it before. For
            // [1,2,3], an inclusive sum gives [1,3,6], an exclusive sum [0,1,3], and an inclusive
            // reverse sum [6,5,3].
            if (inclusive_) {
              acc = k == 0 ? v : combine(acc, v);
              y[idx] = static_cast<O>(acc);
            } else {
              y[idx] = static_cast<O>(acc);
              acc = combine(acc, v);
            }
          }
        }
      }
    });
  });
}

const char* SortPrim::name() const {
  switch (kind_) {
    case SortKind::Sort: return "Sort";
    case SortKind::ArgSort: return "ArgSort";
    case SortKind::Partition: return "Partition";
    case SortKind::ArgPartition: return "ArgPartition";
  }
  // Reached only by a kind_ value outside the four listed cases.
  return "Sort";
}

// Partitions record kth and the axis; full sorts record only the axis.
StateFields SortPrim::state() const {
  if (kind_ == SortKind::Partition || kind_ == SortKind::ArgPartition) {
    return {int32_t{kth_}, int32_t{axis_}};
  }
  return {int32_t{axis_}};
}

namespace {

// Float32 and the half types sort by key (float_radix_sort.h): the same
// order as their comparison, in less time.
template <typename T>
constexpr bool sorts_by_key_v = std::is_same_v<T, float> || is_half_v<T>;

// Half types expose their 16 stored bits; any other T is bit-cast to 32 bits, so it must be four
// bytes wide.
template <typename T>
uint32_t bits_of(T v) {
  if constexpr (is_half_v<T>) {
    return v.bits_;
  } else {
    return std::bit_cast<uint32_t>(v);
  }
}

// Undoes bits_of: a half takes the low 16 bits, and any other type is bit-cast back.
template <typename T>
T value_of_bits(uint32_t bits) {
  if constexpr (is_half_v<T>) {
    return T::from_bits(static_cast<uint16_t>(bits));
  } else {
    return std::bit_cast<T>(bits);
  }
}

// A row's items: each value's key with the value's own bits, or with its
// index for an argument sort; sorted.
template <typename T>
void sort_by_key(const std::vector<T>& values, bool arg, std::vector<SortItem>& items, std::vector<SortItem>& scratch) {
  items.resize(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    // Each item carries either the element's index (for an argument sort) or its exact bits, so a
    // sorted value is restored bit for bit, including NaN payloads and the sign of zero.
    items[k] = sort_item(static_cast<float>(values[k]), arg ? static_cast<uint32_t>(k) : bits_of(values[k]));
  }
  stable_sort_by_key(items, scratch);
}

}  // namespace

void SortPrim::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  bool arg = kind_ == SortKind::ArgSort || kind_ == SortKind::ArgPartition;
  if (in.shape() != out.shape() || (arg ? out.dtype() != uint32 : out.dtype() != in.dtype())) {
    fail(name(), "Output does not match the operand.");
  }
  int axis = normalize_axis(axis_, static_cast<int>(in.ndim()), name());
  AxisSplit s = split_at_axis(in.shape(), axis);
  bool partition = kind_ == SortKind::Partition || kind_ == SortKind::ArgPartition;
  // A negative kth counts from the end: with length 5, kth -2 becomes 3. The range check is
  // skipped when the axis is empty.
  int kth = kth_ < 0 ? kth_ + static_cast<int>(s.length) : kth_;
  if (partition && s.length > 0 && (kth < 0 || kth >= static_cast<int>(s.length))) {
    fail(name(), "kth is out of range.");
  }
  allocate(out);
  dispatch_real(in.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = in.data<T>();
    std::vector<T> values(s.length);
    std::vector<uint32_t> index(s.length);
    std::vector<SortItem> items, scratch;
    for (size_t o = 0; o < s.outer; ++o) {
      for (size_t i = 0; i < s.inner; ++i) {
        size_t base = o * s.length * s.inner + i;
        // Gathers one column along the axis, stride inner apart, into a contiguous buffer that
        // every column reuses.
        for (size_t k = 0; k < s.length; ++k) {
          values[k] = x[base + k * s.inner];
        }
        // Only full sorts of float32 and half types use keys; partitions of those types fall
        // through to the comparison code below.
        if constexpr (sorts_by_key_v<T>) {
          if (!partition) {
            sort_by_key(values, arg, items, scratch);
            for (size_t k = 0; k < s.length; ++k) {
              const uint32_t carried = carried_by(items[k]);
              if (arg) {
                out.data<uint32_t>()[base + k * s.inner] = carried;
              } else {
                out.data<T>()[base + k * s.inner] = value_of_bits<T>(carried);
              }
            }
            // Skips the comparison code, because this column is already written.
            continue;
          }
        }
        if (arg) {
          std::iota(index.begin(), index.end(), 0u);
          if (partition) {
            // Equal values in index order (NaNs stay unordered among
            // themselves), so the selection matches MLX's element for element.
            auto cmp = [&](uint32_t a, uint32_t b) {
              using C = compute_t<T>;
              return less_nan_last(values[a], values[b]) || (C(values[a]) == C(values[b]) && a < b);
            };
            // Afterwards, the index at kth is the one a full sort would put there, with no larger
            // value before it and no smaller value after it.
            std::nth_element(index.begin(), index.begin() + kth, index.end(), cmp);
          } else {
            auto cmp = [&](uint32_t a, uint32_t b) { return less_nan_last(values[a], values[b]); };
            // A stable sort, so equal values keep their original index order.
            std::stable_sort(index.begin(), index.end(), cmp);
          }
          uint32_t* y = out.data<uint32_t>();
          for (size_t k = 0; k < s.length; ++k) {
            y[base + k * s.inner] = index[k];
          }
        } else {
          auto cmp = [](T a, T b) { return less_nan_last(a, b); };
          if (partition) {
            // The same selection on the values themselves; ties between equal values need no order
            // here, since either copy looks the same.
            std::nth_element(values.begin(), values.begin() + kth, values.end(), cmp);
          } else {
            std::stable_sort(values.begin(), values.end(), cmp);
          }
          T* y = out.data<T>();
          for (size_t k = 0; k < s.length; ++k) {
            y[base + k * s.inner] = values[k];
          }
        }
      }
    }
  });
}

namespace {

// Softmax rows that round each step to A, MLX's way: the row's max,
// exp(x - max), the exponentials' sum in order, and each exponential times
// the sum's inverse.
template <typename T, typename A>
void softmax_row(const T* xr, T* yr, size_t n, A* e) {
  using C = compute_t<A>;
  // The max starts at -inf. A NaN always replaces it and no number replaces a NaN, so the max ends
  // as the row's last NaN, and that NaN then spreads through every output.
  A m = static_cast<A>(C(lowest_value<A>()));
  for (size_t i = 0; i < n; ++i) {
    A v = static_cast<A>(compute_t<T>(xr[i]));
    if (C(v) > C(m) || std::isnan(C(v))) {
      m = v;
    }
  }
  run_math_loop([&]() __attribute__((always_inline)) {
    for (size_t i = 0; i < n; ++i) {
      // Subtracting the max makes every exponent at most 0, so every exponential lies in [0, 1]
      // and none overflows.
      A diff = static_cast<A>(C(static_cast<A>(compute_t<T>(xr[i]))) - C(m));
      e[i] = static_cast<A>(exp_value(C(diff)));
    }
  });
  A sum = static_cast<A>(C(0));
  for (size_t i = 0; i < n; ++i) {
    sum = static_cast<A>(C(sum) + C(e[i]));
  }
  // One division per row; each output is then a product, rounded to T.
  A inv = static_cast<A>(C(1) / C(sum));
  for (size_t i = 0; i < n; ++i) {
    yr[i] = static_cast<T>(C(e[i]) * C(inv));
  }
}

// The largest of n floats, or NaN where one is NaN: eight running maxima
// and NaN checks in one vector.
float max_or_nan(const float* v, size_t n) {
  typedef float Floats __attribute__((vector_size(32)));
  typedef int32_t Ints __attribute__((vector_size(32)));
  constexpr size_t kLanes = sizeof(Floats) / sizeof(float);
  constexpr float kLeast = -std::numeric_limits<float>::infinity();
  // With no elements, the result is -inf.
  float m = kLeast;
  bool nan = false;
  size_t i = 0;
  run_math_loop([&]() __attribute__((always_inline)) {
    Floats part = {kLeast, kLeast, kLeast, kLeast, kLeast, kLeast, kLeast, kLeast};
    Ints seen = {};
    for (; i + kLanes <= n; i += kLanes) {
      Floats x;
      std::memcpy(&x, v + i, sizeof x);
      // Marks NaN lanes; the select below never takes a NaN, because x > part is false for it.
      seen |= x != x;
      part = x > part ? x : part;
    }
    for (size_t j = 0; j < kLanes; ++j) {
      nan = nan || seen[j] != 0;
      m = part[j] > m ? part[j] : m;
    }
  });
  // The elements left after the last full block of eight; with n = 11, these are elements 8 to 10.
  for (; i < n; ++i) {
    nan = nan || std::isnan(v[i]);
    m = v[i] > m ? v[i] : m;
  }
  // Any NaN seen, in the vectors or in the tail, replaces the maximum with NaN.
  return nan ? std::numeric_limits<float>::quiet_NaN() : m;
}

// The rows a vector form works on at once, at most; kSoftmaxRows * n
// floats of scratch serve each call of softmax_rows_in_float.
constexpr size_t kSoftmaxRows = 16;

// softmax_row in float for rows without NaN, eight rows at a time (sixteen
// in the kernel table's vector forms, a row in each lane): the maxima and exponentials run as
// vectors and the rows' ordered sums side by side, so no sum waits on the
// one before. Which of +0 and -0 is the max changes no exponential. Rows
// holding a NaN take softmax_row, whose NaN bits they keep.
template <typename T>
void softmax_rows_in_float(const T* x, T* y, size_t rows, size_t n, float* scratch) {
  // The kernel table's routine, when present, works through 16 rows per call and returns a mask in
  // which bit r marks row r0 + r as holding a NaN. Those rows are redone with softmax_row, using
  // scratch as its buffer. A mask of 0b101 redoes rows r0 and r0 + 2.
  if (auto softmax_rows = kernel_table().softmax_rows) {
    constexpr size_t kRows = kSoftmaxRows;
    for (size_t r0 = 0; r0 < rows; r0 += kRows) {
      size_t count = std::min(kRows, rows - r0);
      uint32_t with_nan = softmax_rows(vector_element_of<T>(), x + r0 * n, y + r0 * n, count, n, scratch);
      for (size_t r = 0; r < count; ++r) {
        if ((with_nan >> r) & 1u) {
          softmax_row<T, float>(x + (r0 + r) * n, y + (r0 + r) * n, n, scratch);
        }
      }
    }
    return;
  }
  // This path uses 8 * n of the 16 * n floats of scratch: row r of the block works in its own
  // slice e + r * n.
  constexpr size_t kRows = 8;
  float* e = scratch;
  for (size_t r0 = 0; r0 < rows; r0 += kRows) {
    size_t count = std::min(kRows, rows - r0);
    bool plain[kRows] = {};
    for (size_t r = 0; r < count; ++r) {
      float* er = e + r * n;
      // The row is converted to float in its slice, which then holds its exponentials and finally
      // its outputs.
      widen(x + (r0 + r) * n, er, n);
      float m = max_or_nan(er, n);
      // A NaN row is handled in full here, and plain[r] stays false so the block's later steps
      // skip it.
      if (std::isnan(m)) {
        softmax_row<T, float>(x + (r0 + r) * n, y + (r0 + r) * n, n, er);
        continue;
      }
      plain[r] = true;
      run_math_loop([&]() __attribute__((always_inline)) {
        for (size_t i = 0; i < n; ++i) {
          er[i] = exp_value(er[i] - m);
        }
      });
    }
    std::fill(e + count * n, e + kRows * n, 0.0f);  // rows past the last add nothing
    float sum[kRows] = {};
    // Every row's sum runs over i in ascending order, matching softmax_row's ordered sum. The
    // eight sums are independent, so no add waits on another row's add.
    for (size_t i = 0; i < n; ++i) {
      for (size_t r = 0; r < kRows; ++r) {
        sum[r] += e[r * n + i];
      }
    }
    for (size_t r = 0; r < count; ++r) {
      if (!plain[r]) {
        continue;
      }
      float* er = e + r * n;
      // One division per row, then multiplications, as in softmax_row.
      float inv = 1.0f / sum[r];
      for (size_t i = 0; i < n; ++i) {
        er[i] *= inv;
      }
      narrow(er, y + (r0 + r) * n, n);
    }
  }
}

}  // namespace

void Softmax::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  if (in.shape() != out.shape() || in.dtype() != out.dtype() || in.ndim() == 0) {
    fail(name(), "Output does not match the operand.");
  }
  // Rows run along the last axis; the operand must have at least one axis.
  size_t n = in.shape().back();
  // An empty last axis means no rows, which also avoids dividing by zero.
  size_t rows = n == 0 ? 0 : in.size() / n;
  allocate(out);
  dispatch_float(in.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = in.data<T>();
    T* y = out.data<T>();
    // Double rows compute in double, one row at a time.
    if constexpr (std::is_same_v<T, double>) {
      std::vector<double> e(n);
      for (size_t r = 0; r < rows; ++r) {
        softmax_row<T, double>(x + r * n, y + r * n, n, e.data());
      }
    } else if (precise_ || !is_half_v<T>) {
      // Rows on their own, so any split gives the same bits; blocks of
      // whole groups of rows.
      constexpr size_t kLeastPerTask = 2048;
      // Each task takes at least 2048 / n + 1 rows, so small rows are grouped: with n = 512, that
      // is at least 5 rows per task.
      const size_t tasks = element_tasks(rows, kLeastPerTask / std::max<size_t>(n, 1) + 1);
      // Every float of it read is written first.
      std::unique_ptr<float[]> scratch = std::make_unique_for_overwrite<float[]>(tasks * kSoftmaxRows * n);
      // Task t works only in its own slice of scratch, starting at t * kSoftmaxRows * n, so tasks
      // never share scratch.
      split_elements(rows, tasks, kSoftmaxRows, [&](size_t t, size_t begin, size_t end) {
        softmax_rows_in_float(x + begin * n, y + begin * n, end - begin, n, scratch.get() + t * kSoftmaxRows * n);
      });
    } else {
      // Non-precise half rows do every step in the element type itself.
      std::vector<T> e(n);  // each step rounds to the element type
      for (size_t r = 0; r < rows; ++r) {
        softmax_row<T, T>(x + r * n, y + r * n, n, e.data());
      }
    }
  });
}

std::vector<Shape> Softmax::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

void LogSumExp::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  // A scalar operand is rejected, because the reduction runs over the last axis.
  if (in.ndim() == 0 || out.dtype() != in.dtype()) {
    fail(name(), "Output does not match the operand.");
  }
  Shape expected = in.shape();
  // The expected output is the operand's shape with the last extent set to 1.
  expected.back() = 1;
  if (out.shape() != expected) {
    fail(name(), "Output shape does not match the reduction.");
  }
  size_t n = in.shape().back();
  allocate(out);
  dispatch_float(in.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
    const T* x = in.data<T>();
    T* y = out.data<T>();
    for (size_t r = 0; r < out.size(); ++r) {
      const T* xr = x + r * n;
      // With no elements, m stays -inf, and the row's result is -inf.
      C m = -std::numeric_limits<C>::infinity();
      for (size_t i = 0; i < n; ++i) {
        // A NaN sets m. After that, std::max(m, x) returns its first argument when the comparison
        // fails, so m stays NaN.
        m = std::isnan(C(xr[i])) ? C(xr[i]) : std::max(m, C(xr[i]));
      }
      // An infinite max is written straight out. Otherwise inf - inf would give NaN inside the
      // exponentials: a row with +inf yields +inf, and a row that is empty or all -inf yields
      // -inf.
      if (std::isinf(m)) {
        y[r] = static_cast<T>(m);
        continue;
      }
      C sum = 0;
      run_math_loop([&]() __attribute__((always_inline)) {
        for (size_t i = 0; i < n; ++i) {
          sum += exp_value(C(xr[i]) - m);
        }
      });
      // The max term adds exp(0) = 1, so sum is at least 1 and its log is finite unless a NaN took
      // part.
      y[r] = static_cast<T>(m + std::log(sum));
    }
  });
}

std::vector<Shape> LogSumExp::output_shapes(const std::vector<array>& inputs) const {
  Shape s = inputs[0].shape();
  // A scalar keeps its empty shape here; eval rejects it.
  if (!s.empty()) {
    s.back() = 1;
  }
  return {s};
}

}  // namespace mlx::core
