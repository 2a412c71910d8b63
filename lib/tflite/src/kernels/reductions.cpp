// MEAN, SUM, REDUCE_MAX, REDUCE_MIN, REDUCE_PROD, ARG_MAX and ARG_MIN.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Eval keeps its coordinates in a fixed array of this length, so Prepare rejects higher ranks.
constexpr int kMaxReduceRank = 8;

// Plan: rank, input dims, output stride per input dim (0 where reduced),
// elements reduced into each output.
PrepareResult PrepareReduce(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const int32_t code = ctx.node().code;
  // Float32 is accepted for every code. Int32 is accepted for every code except MEAN.
  if (x.type != kTfLiteFloat32 && !(x.type == kTfLiteInt32 && code != b::kMean)) {
    ctx.Fail("input type %s is not supported", TypeName(x.type));
    return Error();
  }
  std::vector<int64_t> axes;
  // A result other than Ok, such as axes whose values are not yet known, is passed back unchanged.
  if (const PrepareResult r = KnownIndices(ctx, 1, &axes); r != PrepareResult::kOk) return r;
  const int rank = Rank(x);
  if (rank > kMaxReduceRank) {
    ctx.Fail("rank %d is not supported", rank);
    return Error();
  }
  std::vector<bool> reduced(rank, false);
  // A repeated axis only sets the same flag again. An empty axis list reduces nothing, giving
  // count 1 and an unchanged shape.
  for (int64_t a : axes) {
    int axis = 0;
    if (!NormalizeAxis(ctx, a, rank, &axis)) return Error();
    reduced[axis] = true;
  }
  const bool keep = ctx.GetOptions(opt::kReducer).Bool(0);
  std::vector<int32_t> shape;
  int64_t count = 1;
  // count is the product of the reduced dims, and keep_dims puts 1 in their place. Example: x
  // [2,3,4] with axes {1} gives count 3 and shape [2,4], or [2,1,4] with keep_dims.
  for (int k = 0; k < rank; ++k) {
    if (reduced[k]) count *= x.dims[k];
    if (!reduced[k])
      shape.push_back(x.dims[k]);
    else if (keep)
      shape.push_back(1);
  }
  std::vector<int64_t>& plan = ctx.node().plan;
  plan.assign(2 + 2 * rank, 0);
  plan[0] = rank;
  plan[1] = count;
  int64_t stride = 1;
  // Output strides are built from the innermost dim outward over kept dims only, and reduced dims
  // get stride 0. Example: for [2,3,4] with axis 1 the plan is [3, 3, 2,3,4, 4,0,1].
  for (int k = rank - 1; k >= 0; --k) {
    plan[2 + k] = x.dims[k];
    plan[2 + rank + k] = reduced[k] ? 0 : stride;
    if (!reduced[k]) stride *= x.dims[k];
  }
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// Integers accumulate in 64 bits and wrap on the way back (no overflow).
template <typename T>
auto Wide(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    return static_cast<int64_t>(v);
  }
}

template <typename T>
bool Reduce(OpContext& ctx) {
  const std::vector<int64_t>& plan = ctx.node().plan;
  const int rank = static_cast<int>(plan[0]);
  const T* in = Data<T>(ctx.Input(0));
  TfLiteTensor& out_tensor = ctx.Output(0);
  T* out = Data<T>(out_tensor);
  const int64_t outs = NumElements(out_tensor);
  const int32_t code = ctx.node().code;
  // The starting value is 0 for SUM and MEAN, 1 for PROD, the type's lowest value for MAX and its
  // max value for MIN.
  T init = 0;
  if (code == b::kReduceProd) init = 1;
  if (code == b::kReduceMax) init = std::numeric_limits<T>::lowest();
  if (code == b::kReduceMin) init = std::numeric_limits<T>::max();
  std::fill(out, out + outs, init);
  const int64_t n = NumElements(ctx.Input(0));
  int64_t coord[kMaxReduceRank] = {};
  int64_t o = 0;
  // Walks the input in row-major order while an odometer tracks the matching output index o.
  // Example with strides [4,0,1]: o rises 0→4 across the last dim, and the carry subtracts 4×1 to
  // return to 0. The stride-0 middle dim then leaves o at 0, so the next run of 4 lands on outputs
  // 0..3 again.
  for (int64_t i = 0; i < n; ++i) {
    const T v = in[i];
    switch (code) {
      case b::kReduceMax: out[o] = std::max(out[o], v); break;
      case b::kReduceMin: out[o] = std::min(out[o], v); break;
      case b::kReduceProd: out[o] = static_cast<T>(Wide<T>(out[o]) * v); break;
      default: out[o] = static_cast<T>(Wide<T>(out[o]) + v); break;
    }
    for (int k = rank - 1; k >= 0; --k) {
      o += plan[2 + rank + k];
      if (++coord[k] < plan[2 + k]) break;
      o -= coord[k] * plan[2 + rank + k];
      coord[k] = 0;
    }
  }
  // Only float reaches this branch, since int MEAN is rejected in Prepare. plan[1] is 0 when a
  // reduced dim is empty, and the outputs then keep their initial 0.
  if (code == b::kMean && plan[1] > 0) {
    for (int64_t i = 0; i < outs; ++i) out[i] /= static_cast<T>(plan[1]);
  }
  return true;
}

bool EvalReduce(OpContext& ctx) {
  return ctx.Input(0).type == kTfLiteFloat32 ? Reduce<float>(ctx) : Reduce<int32_t>(ctx);
}

// The index output type comes from option byte 0 and must map to int32 or int64. axis must be a
// single value. An empty axis dim is rejected because there would be no index to return.
PrepareResult PrepareArg(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (x.type != kTfLiteFloat32 && x.type != kTfLiteInt32) {
    ctx.Fail("input type %s is not supported", TypeName(x.type));
    return Error();
  }
  const bool max = ctx.node().code == b::kArgMax;
  const int8_t output_type = ctx.GetOptions(max ? opt::kArgMax : opt::kArgMin).Byte(0);
  const TfLiteType type = TypeFromFile(output_type);
  if (type != kTfLiteInt32 && type != kTfLiteInt64) {
    ctx.Fail("Unknown index output data type: %d", output_type);
    return Error();
  }
  std::vector<int64_t> axis_values;
  if (const PrepareResult r = KnownIndices(ctx, 1, &axis_values); r != PrepareResult::kOk) return r;
  int axis = 0;
  if (axis_values.size() != 1) {
    ctx.Fail("axis must hold one value");
    return Error();
  }
  if (!NormalizeAxis(ctx, axis_values[0], Rank(x), &axis)) return Error();
  if (x.dims[axis] == 0) {
    ctx.Fail("cannot reduce an empty dimension");
    return Error();
  }
  std::vector<int32_t> shape = x.dims;
  shape.erase(shape.begin() + axis);
  // The plan holds only the normalized axis.
  ctx.node().plan.assign(1, axis);
  return Check(ctx.SetOutput(0, type, std::move(shape)));
}

template <typename T>
bool ArgReduce(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  const int axis = static_cast<int>(ctx.node().plan[0]);
  const bool max = ctx.node().code == b::kArgMax;
  // Treats the input as [outer, d, inner], where element (o, k, i) sits at (o·d + k)·inner + i.
  // Example: [2,3,4] with axis 1 gives outer 2, d 3 and inner 4.
  int64_t outer = 1;
  for (int k = 0; k < axis; ++k) outer *= x.dims[k];
  int64_t inner = 1;
  for (int k = axis + 1; k < Rank(x); ++k) inner *= x.dims[k];
  const int64_t d = x.dims[axis];
  const T* in = Data<T>(x);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      int64_t best = 0;
      T best_value = in[o * d * inner + i];
      for (int64_t k = 1; k < d; ++k) {
        const T v = in[(o * d + k) * inner + i];
        // The comparison is strict, so on a tie the first (lowest) index is kept.
        if (max ? v > best_value : v < best_value) {
          best = k;
          best_value = v;
        }
      }
      const int64_t at = o * inner + i;
      // Prepare chose the output index type, and this writes the value at that width.
      if (out.type == kTfLiteInt32)
        Data<int32_t>(out)[at] = static_cast<int32_t>(best);
      else
        Data<int64_t>(out)[at] = best;
    }
  }
  return true;
}

bool EvalArg(OpContext& ctx) {
  return ctx.Input(0).type == kTfLiteFloat32 ? ArgReduce<float>(ctx) : ArgReduce<int32_t>(ctx);
}

}  // namespace

void RegisterReductions(KernelTable& table) {
  for (int32_t code : {b::kMean, b::kSum, b::kReduceMax, b::kReduceMin, b::kReduceProd}) {
    table.Add(code, {PrepareReduce, EvalReduce});
  }
  table.Add(b::kArgMax, {PrepareArg, EvalArg});
  table.Add(b::kArgMin, {PrepareArg, EvalArg});
}

}  // namespace corvane::tflite
