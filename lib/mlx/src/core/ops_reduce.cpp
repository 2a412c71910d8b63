// Reductions, scans, sorting and softmax.

#include <cmath>
#include <limits>

#include "core/fail.h"
#include "core/ops_common.h"

namespace mlx::core {

namespace {

// Shared by all plain reductions. Reduced axes are kept as size 1 in the node, then squeezed
// unless keepdims is set. An empty axis list skips the node and only casts, so an empty-axes bool
// sum returns a's values as int32.
array reduce(const array& a, const std::vector<int>& axes, bool keepdims, ReduceType type, Dtype out_type,
             const char* where, StreamOrDevice s) {
  auto ax = normalize_axes(axes, static_cast<int>(a.ndim()), where);
  if (ax.empty()) {
    return astype(a, out_type, s);
  }
  // For example, a (2,3,4) reduced over {1} gives kept (2,1,4), and without keepdims the squeeze
  // gives (2,4).
  Shape kept = a.shape();
  for (int i : ax) {
    kept[i] = 1;
  }
  array r = make_node<Reduce>(kept, out_type, {a}, type, ax);
  return keepdims ? r : squeeze(r, ax, s);
}

// Bool sums and products, and bool Sum/Prod scans, produce int32; every other dtype keeps its own
// type.
Dtype sum_type(Dtype t) { return t == bool_ ? int32 : t; }

// Gives the number of elements folded into each output, the divisor for mean and var. For example,
// (2,3,4) over {0,2} gives 8, and an empty axis list gives 1. Errors say "mean" even when var
// calls this.
size_t reduced_count(const array& a, const std::vector<int>& axes) {
  size_t n = 1;
  for (int ax : normalize_axes(axes, static_cast<int>(a.ndim()), "mean")) {
    n *= a.shape()[ax];
  }
  return n;
}

array arg_reduce(const array& a, int axis, bool keepdims, ArgReduceType type, StreamOrDevice s) {
  const char* where = type == ArgReduceType::ArgMax ? "argmax" : "argmin";
  // An empty input is rejected before axis normalization, whatever axis was requested. The indices
  // come back as uint32.
  if (a.size() == 0) {
    fail(where, "Cannot argmax or argmin an empty array.");
  }
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), where);
  Shape kept = a.shape();
  kept[ax] = 1;
  array r = make_node<ArgReduce>(kept, uint32, {a}, type, ax);
  return keepdims ? r : squeeze(r, ax, s);
}

array scan(const array& a, int axis, bool reverse, bool inclusive, ScanType type, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "scan");
  // Sum and Prod scans go through sum_type, while Max and Min scans keep the input dtype. The
  // stream is not forwarded to the node.
  Dtype t = type == ScanType::Sum || type == ScanType::Prod ? sum_type(a.dtype()) : a.dtype();
  (void)s;
  return make_node<Scan>(a.shape(), t, {a}, type, ax, reverse, inclusive);
}

array sort_like(const array& a, int axis, SortKind kind, int kth, StreamOrDevice) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "sort");
  // kth is checked only for partition kinds, against [-n, n) on the chosen axis.
  if (kind == SortKind::Partition || kind == SortKind::ArgPartition) {
    int n = a.shape()[ax];
    if (kth < -n || kth >= n) {
      fail("partition", "Received invalid kth " + std::to_string(kth) + " along axis " + std::to_string(axis) +
                            " for array with shape " + shape_to_string(a.shape()) + ".");
    }
  }
  bool arg = kind == SortKind::ArgSort || kind == SortKind::ArgPartition;
  // Arg kinds return uint32 positions instead of values.
  return make_node<SortPrim>(a.shape(), arg ? uint32 : a.dtype(), {a}, kind, ax, kth);
}

}  // namespace

// Each overload without axes reduces over all_axes(a), and each single-axis overload wraps its
// axis in a vector.
array all(const array& a, bool keepdims, StreamOrDevice s) { return all(a, all_axes(a), keepdims, s); }
array all(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceType::And, bool_, "all", s);
}
array all(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return all(a, std::vector<int>{axis}, keepdims, s);
}
array any(const array& a, bool keepdims, StreamOrDevice s) { return any(a, all_axes(a), keepdims, s); }
array any(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceType::Or, bool_, "any", s);
}
array any(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return any(a, std::vector<int>{axis}, keepdims, s);
}
array sum(const array& a, bool keepdims, StreamOrDevice s) { return sum(a, all_axes(a), keepdims, s); }
array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceType::Sum, sum_type(a.dtype()), "sum", s);
}
array sum(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return sum(a, std::vector<int>{axis}, keepdims, s);
}
array mean(const array& a, bool keepdims, StreamOrDevice s) { return mean(a, all_axes(a), keepdims, s); }
array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  // Sums in sum_type, casts to the input's float type, then multiplies by the reciprocal of the
  // count, computed in double and stored as float. For example, ints summing to 7 over 3 elements
  // give 7 * 0.3333.
  Dtype t = float_type_of(a.dtype());
  size_t n = reduced_count(a, axes);
  array total = astype(sum(a, axes, keepdims, s), t, s);
  return multiply(total, array(static_cast<float>(1.0 / static_cast<double>(n)), t), s);
}
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return mean(a, std::vector<int>{axis}, keepdims, s);
}
array var(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return var(a, all_axes(a), keepdims, ddof, s); }
array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  Dtype t = float_type_of(a.dtype());
  size_t n = reduced_count(a, axes);
  // The mean is kept with keepdims so it broadcasts back against a, and the squared deviations are
  // then summed. For example, values 1,2,3 have mean 2 and squared sum 2, giving 2/3 with ddof 0
  // and 1 with ddof 1.
  array mu = mean(a, axes, true, s);
  array sq = sum(square(subtract(a, mu, s), s), axes, keepdims, s);
  if (ddof == 0) {
    return multiply(sq, array(static_cast<float>(1.0 / static_cast<double>(n)), t), s);
  }
  // The denominator n - ddof is clamped so it never goes below 0 when ddof exceeds the count.
  double denom = std::max(static_cast<double>(n) - ddof, 0.0);
  return divide(sq, array(static_cast<float>(denom), t), s);
}
array var(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return var(a, std::vector<int>{axis}, keepdims, ddof, s);
}
array std(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return sqrt(var(a, keepdims, ddof, s), s); }
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  return sqrt(var(a, axes, keepdims, ddof, s), s);
}
array std(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return sqrt(var(a, axis, keepdims, ddof, s), s);
}
array prod(const array& a, bool keepdims, StreamOrDevice s) { return prod(a, all_axes(a), keepdims, s); }
array prod(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceType::Prod, sum_type(a.dtype()), "prod", s);
}
array prod(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return prod(a, std::vector<int>{axis}, keepdims, s);
}
array max(const array& a, bool keepdims, StreamOrDevice s) { return max(a, all_axes(a), keepdims, s); }
array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  // Zero-size inputs are rejected before reduction, whatever axes were requested.
  if (a.size() == 0) {
    fail("max", "Cannot max reduce zero size array.");
  }
  return reduce(a, axes, keepdims, ReduceType::Max, a.dtype(), "max", s);
}
array max(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return max(a, std::vector<int>{axis}, keepdims, s);
}
array min(const array& a, bool keepdims, StreamOrDevice s) { return min(a, all_axes(a), keepdims, s); }
array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  if (a.size() == 0) {
    fail("min", "Cannot min reduce zero size array.");
  }
  return reduce(a, axes, keepdims, ReduceType::Min, a.dtype(), "min", s);
}
array min(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return min(a, std::vector<int>{axis}, keepdims, s);
}
array argmin(const array& a, bool keepdims, StreamOrDevice s) {
  // Without an axis, a is flattened, so the returned index is a flat position. keepdims reshapes
  // the result to a's rank with all-ones dims, e.g. (1,1) for a (2,3); otherwise it becomes a
  // scalar.
  array r = arg_reduce(flatten(a, s), 0, true, ArgReduceType::ArgMin, s);
  return keepdims ? reshape(r, Shape(a.ndim(), 1), s) : reshape(r, {}, s);
}
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, axis, keepdims, ArgReduceType::ArgMin, s);
}
array argmax(const array& a, bool keepdims, StreamOrDevice s) {
  array r = arg_reduce(flatten(a, s), 0, true, ArgReduceType::ArgMax, s);
  return keepdims ? reshape(r, Shape(a.ndim(), 1), s) : squeeze(r, 0, s);
}
array argmax(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, axis, keepdims, ArgReduceType::ArgMax, s);
}

array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, all_axes(a), keepdims, s); }
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  auto ax = normalize_axes(axes, static_cast<int>(a.ndim()), "logsumexp");
  Dtype t = float_type_of(a.dtype());
  array x = astype(a, t, s);
  // A single last-axis reduction uses the fused node; any other axis set uses the composed
  // max-shift form below.
  if (ax.size() == 1 && ax[0] == static_cast<int>(a.ndim()) - 1) {
    Shape kept = a.shape();
    kept.back() = 1;
    array r = make_node<LogSumExp>(kept, t, {x});
    return keepdims ? r : squeeze(r, ax, s);
  }
  // Subtracting the max keeps exp from overflowing. Where the max is ±inf, x - m would give NaN,
  // so the where returns m there; for example, an all -inf slice yields -inf.
  array m = max(x, ax, true, s);
  array inf_m = logical_or(equal(m, array(std::numeric_limits<float>::infinity(), t), s),
                           equal(m, array(-std::numeric_limits<float>::infinity(), t), s), s);
  array out = add(log(sum(exp(subtract(x, m, s), s), ax, true, s), s), m, s);
  out = where(inf_m, m, out, s);
  return keepdims ? out : squeeze(out, ax, s);
}
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}

// The overloads without an axis sort, partition or take top-k over a flattened copy of a.
array sort(const array& a, StreamOrDevice s) { return sort(reshape(a, {-1}, s), 0, s); }
array sort(const array& a, int axis, StreamOrDevice s) { return sort_like(a, axis, SortKind::Sort, 0, s); }
array argsort(const array& a, StreamOrDevice s) { return argsort(reshape(a, {-1}, s), 0, s); }
array argsort(const array& a, int axis, StreamOrDevice s) { return sort_like(a, axis, SortKind::ArgSort, 0, s); }
array partition(const array& a, int kth, StreamOrDevice s) { return partition(reshape(a, {-1}, s), kth, 0, s); }
array partition(const array& a, int kth, int axis, StreamOrDevice s) {
  return sort_like(a, axis, SortKind::Partition, kth, s);
}
array argpartition(const array& a, int kth, StreamOrDevice s) { return argpartition(reshape(a, {-1}, s), kth, 0, s); }
array argpartition(const array& a, int kth, int axis, StreamOrDevice s) {
  return sort_like(a, axis, SortKind::ArgPartition, kth, s);
}
array topk(const array& a, int k, StreamOrDevice s) { return topk(reshape(a, {-1}, s), k, 0, s); }
// Partitions at kth = -k, which is position n - k, and keeps the slice from n - k to the end. For
// example, n=5 and k=2 keep positions [3,5). k equal to n returns a itself, and k=0 gives an empty
// slice.
array topk(const array& a, int k, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "topk");
  int n = a.shape()[ax];
  if (k < 0 || k > n) {
    fail("topk", "Received invalid k=" + std::to_string(k) + " along axis " + std::to_string(axis) +
                     " for array with shape " + shape_to_string(a.shape()) + ".");
  }
  if (k == n) {
    return a;
  }
  array p = partition(a, -k, ax, s);
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = n - k;
  return slice(p, start, stop, s);
}

array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice s) {
  // The cumulative wrappers pass reverse and inclusive straight to the Scan node, so they differ
  // only in ScanType.
  return scan(a, axis, reverse, inclusive, ScanType::Sum, s);
}
array cumprod(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice s) {
  return scan(a, axis, reverse, inclusive, ScanType::Prod, s);
}
array cummax(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice s) {
  return scan(a, axis, reverse, inclusive, ScanType::Max, s);
}
array cummin(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice s) {
  return scan(a, axis, reverse, inclusive, ScanType::Min, s);
}

array softmax(const array& a, const std::vector<int>& axes, bool precise, StreamOrDevice s) {
  auto ax = normalize_axes(axes, static_cast<int>(a.ndim()), "softmax");
  Dtype t = float_type_of(a.dtype());
  array x = astype(a, t, s);
  // A single last-axis softmax uses the fused node with `precise`. Other axis sets subtract the
  // max and normalise over those axes, so `precise` is not used on that path.
  if (ax.size() == 1 && ax[0] == static_cast<int>(a.ndim()) - 1) {
    return make_node<Softmax>(x.shape(), t, {x}, precise);
  }
  array m = max(x, ax, true, s);
  array e = exp(subtract(x, m, s), s);
  return divide(e, sum(e, ax, true, s), s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, all_axes(a), precise, s); }
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
  return softmax(a, std::vector<int>{axis}, precise, s);
}

array number_of_elements(const array& a, std::vector<int> axes, bool inverted, Dtype dtype, StreamOrDevice) {
  // Axes are normalised on this by-value copy; the result is a scalar of the requested dtype, and
  // the inverted flag is passed to the node.
  for (int& ax : axes) {
    ax = normalize_axis(ax, static_cast<int>(a.ndim()), "number_of_elements");
  }
  return make_node<NumberOfElements>(Shape{}, dtype, {a}, axes, inverted, dtype);
}

}  // namespace mlx::core
