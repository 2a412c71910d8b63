// SLICE, STRIDED_SLICE, GATHER and EMBEDDING_LOOKUP.
#include <algorithm>
#include <cstring>

#include "kernel.h"
#include "strided_copy.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Needs begin and size to be known while preparing. It turns them into a StridedView over the
// input and stores it in the node plan, where EvalPlannedView reads it. Example: dims {4,6} with
// strides {6,1}, begin {1,2} and size {2,-1} give lengths {2,4}, offset 1*6+2*1 = 8 and output
// shape {2,4}.
PrepareResult PrepareSlice(OpContext& ctx) {
  if (!ctx.ExpectCounts(3, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> begin;
  std::vector<int64_t> size;
  // Reads input 1 into begin and input 2 into size. Any result other than kOk from KnownIndices is
  // passed back unchanged.
  for (auto [input, values] : {std::pair{1, &begin}, std::pair{2, &size}}) {
    if (const PrepareResult r = KnownIndices(ctx, input, values); r != PrepareResult::kOk) return r;
  }
  const int rank = Rank(x);
  // Each dimension needs exactly one begin and one size. The rank is capped because the strides
  // array and the view's fixed arrays hold at most kMaxCopyRank entries.
  if (static_cast<int>(begin.size()) != rank || static_cast<int>(size.size()) != rank || rank > kMaxCopyRank) {
    ctx.Fail("begin and size must hold %d values", rank);
    return Error();
  }
  int64_t strides[kMaxCopyRank];
  ContiguousStrides(x.dims, strides);
  StridedView view;
  view.rank = rank;
  std::vector<int32_t> shape(rank);
  for (int k = 0; k < rank; ++k) {
    // A size of -1 takes everything from begin to the end of the dimension. For example, dim 6
    // with begin 2 gives 4.
    const int64_t length = size[k] == -1 ? x.dims[k] - begin[k] : size[k];
    // Rejects a negative begin, a negative explicit size and a slice reaching past the dimension.
    // A -1 size with begin greater than the dim gives a negative length and is caught here.
    if (begin[k] < 0 || length < 0 || begin[k] + length > x.dims[k]) {
      ctx.Fail("slice of dimension %d is out of range", k);
      return Error();
    }
    shape[k] = static_cast<int32_t>(length);
    view.dims[k] = length;
    view.strides[k] = strides[k];
    // The view's start is the sum of each begin times its dimension's stride. Each output
    // dimension keeps the input's stride.
    view.offset += begin[k] * strides[k];
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// Example: Clamp(7, 0, 5) is 5, and Clamp(-3, -1, 4) is -1.
int64_t Clamp(int64_t v, int64_t low, int64_t high) { return std::min(std::max(v, low), high); }

// Builds a StridedView from constant begin, end and strides inputs plus the option masks, walking
// the specs left to right against the input dims. Each spec becomes an output dimension, an offset
// only (shrink), a new size-1 axis, or, for the ellipsis, several whole dims.
PrepareResult PrepareStridedSlice(OpContext& ctx) {
  if (!ctx.ExpectCounts(4, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> begin;
  std::vector<int64_t> end;
  std::vector<int64_t> strides;
  for (auto [input, values] : {std::pair{1, &begin}, std::pair{2, &end}, std::pair{3, &strides}}) {
    if (const PrepareResult r = KnownIndices(ctx, input, values); r != PrepareResult::kOk) return r;
  }
  const int specs = static_cast<int>(begin.size());
  // The 32 cap matches the 32-bit masks, which are tested bit i per spec.
  if (static_cast<int>(end.size()) != specs || static_cast<int>(strides.size()) != specs || specs > 32) {
    ctx.Fail("begin, end and strides differ in length");
    return Error();
  }
  const Options o = ctx.GetOptions(opt::kStridedSlice);
  const uint32_t begin_mask = static_cast<uint32_t>(o.Int(0));
  const uint32_t end_mask = static_cast<uint32_t>(o.Int(1));
  const uint32_t ellipsis_mask = static_cast<uint32_t>(o.Int(2));
  // A bit set in both masks counts as ellipsis only.
  const uint32_t new_axis_mask = static_cast<uint32_t>(o.Int(3)) & ~ellipsis_mask;
  const uint32_t shrink_mask = static_cast<uint32_t>(o.Int(4));
  const bool offset = o.Bool(5);
  // x & (x - 1) clears the lowest set bit, so it is nonzero only when two or more bits are set.
  // Example: 0b0101 & 0b0100 = 0b0100.
  if ((ellipsis_mask & (ellipsis_mask - 1)) != 0) {
    ctx.Fail("more than one ellipsis");
    return Error();
  }
  const int rank = Rank(x);
  // Counts specs that consume an input dimension, shrink ones included. The ellipsis then covers
  // the rank minus this many dims.
  int real_specs = 0;
  for (int i = 0; i < specs; ++i) {
    if (!((ellipsis_mask | new_axis_mask) >> i & 1)) ++real_specs;
  }
  int64_t in_strides[kMaxCopyRank] = {};
  if (rank > kMaxCopyRank) {
    ctx.Fail("rank %d is not supported", rank);
    return Error();
  }
  ContiguousStrides(x.dims, in_strides);
  StridedView view;
  std::vector<int32_t> shape;
  int dim = 0;
  // Appends one output dimension to both the view and the shape. It returns false once the view
  // already holds kMaxCopyRank dims, and callers then return Error().
  auto push = [&](int64_t size, int64_t stride) {
    if (view.rank == kMaxCopyRank) return false;
    view.dims[view.rank] = size;
    view.strides[view.rank] = stride;
    ++view.rank;
    shape.push_back(static_cast<int32_t>(size));
    return true;
  };
  // Copies input dimension d in full, with its own size and stride.
  auto whole = [&](int d) { return push(x.dims[d], in_strides[d]); };
  for (int i = 0; i < specs; ++i) {
    if (ellipsis_mask >> i & 1) {
      // Example: rank 4 with specs [ellipsis, slice] gives real_specs 1, so the ellipsis takes
      // dims 0 to 2.
      for (int n = std::max(rank - real_specs, 0); n > 0 && dim < rank; --n) {
        if (!whole(dim++)) return Error();
      }
      continue;
    }
    if (new_axis_mask >> i & 1) {
      // A new axis has size 1 and stride 0, and consumes no input dimension.
      if (!push(1, 0)) return Error();
      continue;
    }
    if (dim >= rank) {
      ctx.Fail("more slice specifications than dimensions");
      return Error();
    }
    const int64_t d = x.dims[dim];
    const int64_t s = strides[i];
    int64_t lo = begin[i];
    // With the offset option, end counts from begin. For example, begin 2 and end 3 give hi 5.
    int64_t hi = offset ? begin[i] + end[i] : end[i];
    // Shrink picks one index and adds only to the offset; no output dimension is pushed. A
    // negative index counts from the end, so lo -1 with d 5 gives index 4.
    if (shrink_mask >> i & 1) {
      const int64_t index = lo < 0 ? lo + d : lo;
      if (index < 0 || index >= d) {
        ctx.Fail("shrunk index %lld is out of range", static_cast<long long>(lo));
        return Error();
      }
      view.offset += index * in_strides[dim++];
      continue;
    }
    if (s == 0) {
      ctx.Fail("stride of specification %d is 0", i);
      return Error();
    }
    if (begin_mask >> i & 1) {
      // A masked begin starts at the first element for a forward stride, or the last for a
      // backward one.
      lo = s > 0 ? 0 : d - 1;
    } else {
      if (lo < 0) lo += d;
      // For backward strides the range is -1..d-1, where -1 means before element 0 and so yields
      // nothing more.
      lo = s > 0 ? Clamp(lo, 0, d) : Clamp(lo, -1, d - 1);
    }
    if (end_mask >> i & 1) {
      hi = s > 0 ? d : -1;
    } else {
      if (hi < 0) hi += d;
      hi = s > 0 ? Clamp(hi, 0, d) : Clamp(hi, -1, d - 1);
    }
    const int64_t span = s > 0 ? hi - lo : lo - hi;
    const int64_t step = s > 0 ? s : -s;
    // count is the ceiling of span over step. Example: d 10, lo 1, hi 8, s 3 gives span 7 and
    // count 3, covering 1, 4 and 7. With s -2 and both masks set, lo 9 and hi -1 give count 5,
    // covering 9, 7, 5, 3 and 1.
    const int64_t count = span <= 0 ? 0 : (span + step - 1) / step;
    // lo can be clamped to d, one past the end, so it moves the offset only when some element is
    // taken.
    if (count > 0) view.offset += lo * in_strides[dim];
    // A negative s gives a negative view stride, so the copy walks backwards from lo.
    if (!push(count, s * in_strides[dim])) return Error();
    ++dim;
  }
  // Input dims not named by any spec are copied whole.
  while (dim < rank) {
    if (!whole(dim++)) return Error();
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// Plan: outer, rows of params per outer, indices per outer, row bytes.
PrepareResult PrepareGather(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  // EMBEDDING_LOOKUP takes ids as input 0 and params as input 1, with axis 0 and batch_dims 0
  // fixed.
  const bool lookup = ctx.node().code == b::kEmbeddingLookup;
  const TfLiteTensor& params = ctx.Input(lookup ? 1 : 0);
  const TfLiteTensor& indices = ctx.Input(lookup ? 0 : 1);
  if (indices.type != kTfLiteInt32 && indices.type != kTfLiteInt64) {
    ctx.Fail("indices must be INT32 or INT64");
    return Error();
  }
  const Options o = ctx.GetOptions(opt::kGather);
  const int params_rank = Rank(params);
  const int indices_rank = Rank(indices);
  int axis = 0;
  int batch_dims = lookup ? 0 : o.Int(1);
  // A negative batch_dims counts back from the indices rank. For example, -1 with indices rank 2
  // gives 1.
  if (batch_dims < 0) batch_dims += indices_rank;
  if (lookup && indices_rank != 1) {
    ctx.Fail("ids must be 1-D");
    return Error();
  }
  if (!NormalizeAxis(ctx, lookup ? 0 : o.Int(0), params_rank, &axis)) return Error();
  if (batch_dims < 0 || batch_dims > axis || batch_dims > indices_rank) {
    ctx.Fail("batch_dims %d does not fit axis %d", batch_dims, axis);
    return Error();
  }
  // Leading batch dimensions must match exactly in params and indices.
  for (int k = 0; k < batch_dims; ++k) {
    if (params.dims[k] != indices.dims[k]) {
      ctx.Fail("batch dimension %d differs", k);
      return Error();
    }
  }
  // The output shape is params[:axis] + indices[batch_dims:] + params[axis+1:]. Example: params
  // {2,5,3}, axis 1 and indices {4} give {2,4,3}.
  std::vector<int32_t> shape(params.dims.begin(), params.dims.begin() + axis);
  shape.insert(shape.end(), indices.dims.begin() + batch_dims, indices.dims.end());
  shape.insert(shape.end(), params.dims.begin() + axis + 1, params.dims.end());
  int64_t batch = 1;
  for (int k = 0; k < batch_dims; ++k) batch *= params.dims[k];
  int64_t pre = 1;
  for (int k = batch_dims; k < axis; ++k) pre *= params.dims[k];
  int64_t count = 1;
  for (int k = batch_dims; k < indices_rank; ++k) count *= indices.dims[k];
  // row is the byte size of one slice along the axis: the element size times the trailing dims.
  int64_t row = static_cast<int64_t>(ElementSize(params.type));
  for (int k = axis + 1; k < params_rank; ++k) row *= params.dims[k];
  // Example: float params {2,5,3}, axis 1, indices {4} give the plan {1, 2, 4, 12, 5}. The fifth
  // entry is the axis length, which EvalGather uses as the index bound.
  ctx.node().plan = {batch, pre, count, row, params.dims[axis]};
  // Constant indices are range-checked here. The flat 1-D tensor over the same data lets
  // ReadIndices return every value regardless of the indices rank.
  if (ctx.ValuesKnown(indices)) {
    std::vector<int64_t> all;
    TfLiteTensor flat = {};
    flat.type = indices.type;
    flat.dims = {static_cast<int32_t>(NumElements(indices))};
    flat.data = indices.data;
    if (!ReadIndices(ctx, flat, &all)) return Error();
    for (int64_t v : all) {
      if (v < 0 || v >= params.dims[axis]) {
        ctx.Fail("gather index out of bounds");
        return Error();
      }
    }
  }
  return Check(ctx.SetOutput(0, params.type, std::move(shape)));
}

// Copies whole rows of params into the output in batch, pre and index order, which matches the
// shape set in PrepareGather.
bool EvalGather(OpContext& ctx) {
  const bool lookup = ctx.node().code == b::kEmbeddingLookup;
  const TfLiteTensor& params = ctx.Input(lookup ? 1 : 0);
  const TfLiteTensor& indices = ctx.Input(lookup ? 0 : 1);
  const std::vector<int64_t>& p = ctx.node().plan;
  const int64_t batch = p[0], pre = p[1], count = p[2], row = p[3], limit = p[4];
  const auto* src = Data<uint8_t>(params);
  auto* dst = Data<uint8_t>(ctx.Output(0));
  for (int64_t bi = 0; bi < batch; ++bi) {
    for (int64_t pi = 0; pi < pre; ++pi) {
      // Each (bi, pi) pair owns a block of limit rows. Example: bi 0, pi 1, limit 5 and row 12
      // start at byte 60.
      const uint8_t* base = src + (bi * pre + pi) * limit * row;
      for (int64_t i = 0; i < count; ++i) {
        // The indices of batch bi start at bi*count and are reused for every pi.
        const int64_t k = bi * count + i;
        const int64_t index = indices.type == kTfLiteInt32 ? Data<int32_t>(indices)[k] : Data<int64_t>(indices)[k];
        // Checked again here because indices not known while preparing were never validated.
        if (index < 0 || index >= limit) return ctx.Fail("gather index out of bounds");
        std::memcpy(dst, base + index * row, static_cast<std::size_t>(row));
        dst += row;
      }
    }
  }
  return true;
}

}  // namespace

// SLICE and STRIDED_SLICE run from the view their prepare step stores in the plan. GATHER and
// EMBEDDING_LOOKUP share both functions and are told apart by the node code.
void RegisterSlicing(KernelTable& table) {
  table.Add(b::kSlice, {PrepareSlice, EvalPlannedView});
  table.Add(b::kStridedSlice, {PrepareStridedSlice, EvalPlannedView});
  table.Add(b::kGather, {PrepareGather, EvalGather});
  table.Add(b::kEmbeddingLookup, {PrepareGather, EvalGather});
}

}  // namespace corvane::tflite
