// Shape and layout operators: RESHAPE, SQUEEZE, EXPAND_DIMS, TRANSPOSE,
// SHAPE, FILL, RANGE, BROADCAST_TO, TILE, PAD, PADV2, DEPTH_TO_SPACE.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel.h"
#include "strided_copy.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Narrows int64 shape values to int32. It accepts -1, which RESHAPE uses for inference, and values
// from 0 to INT32_MAX; anything else fails.
bool Narrow(OpContext& ctx, const std::vector<int64_t>& values, std::vector<int32_t>* dims) {
  dims->clear();
  for (int64_t v : values) {
    if (v < -1 || v > INT32_MAX) return ctx.Fail("dimension %lld is out of range", static_cast<long long>(v));
    dims->push_back(static_cast<int32_t>(v));
  }
  return true;
}

// RESHAPE, SQUEEZE and EXPAND_DIMS keep the element order, so the data is copied as raw bytes. An
// empty output skips the copy.
bool EvalCopy(OpContext& ctx) {
  if (ctx.Output(0).bytes > 0) std::memcpy(ctx.Output(0).data, ctx.Input(0).data, ctx.Output(0).bytes);
  return true;
}

// The new shape comes from input 1 when present, and its values must be known. Otherwise it comes
// from option vector 0.
PrepareResult PrepareReshape(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int32_t> shape;
  if (ctx.HasInput(1)) {
    std::vector<int64_t> values;
    if (const PrepareResult r = KnownIndices(ctx, 1, &values); r != PrepareResult::kOk) return r;
    if (!Narrow(ctx, values, &shape)) return Error();
  } else if (const auto* v = ctx.GetOptions(opt::kReshape).IntVector(0)) {
    shape.assign(v->begin(), v->end());
  } else {
    ctx.Fail("no new shape given");
    return Error();
  }
  int64_t known = 1;
  int inferred = -1;
  // At most one -1 is allowed, and it is inferred from the element count. known is checked against
  // INT32_MAX after each multiply so it cannot overflow. Example: 24 elements with [-1, 4] gives
  // known 4, so the result is [6, 4].
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == -1) {
      if (inferred >= 0) {
        ctx.Fail("more than one dimension is -1");
        return Error();
      }
      inferred = static_cast<int>(k);
    } else if (shape[k] < 0) {
      ctx.Fail("dimension %d is negative", shape[k]);
      return Error();
    } else {
      known *= shape[k];
      if (known > INT32_MAX) {
        ctx.Fail("new shape is too large");
        return Error();
      }
    }
  }
  const int64_t n = NumElements(x);
  if (inferred >= 0) {
    // A -1 next to a 0 dim cannot be inferred, because known is then 0.
    if (known == 0 || n % known != 0) {
      ctx.Fail("cannot infer a dimension for %lld elements", static_cast<long long>(n));
      return Error();
    }
    shape[inferred] = static_cast<int32_t>(n / known);
  } else if (known != n) {
    ctx.Fail("new shape holds %lld elements, the input %lld", static_cast<long long>(known), static_cast<long long>(n));
    return Error();
  }
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

PrepareResult PrepareSqueeze(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const int rank = Rank(x);
  std::vector<bool> drop(rank, false);
  const auto* dims = ctx.GetOptions(opt::kSqueeze).IntVector(0);
  // With no axes given, every size-1 dim is dropped. Each given axis must have size 1, and a
  // repeated axis is dropped once.
  if (dims == nullptr || dims->size() == 0) {
    for (int k = 0; k < rank; ++k) drop[k] = x.dims[k] == 1;
  } else {
    for (int32_t d : *dims) {
      int axis = 0;
      if (!NormalizeAxis(ctx, d, rank, &axis)) return Error();
      if (x.dims[axis] != 1) {
        ctx.Fail("dimension %d has size %d, not 1", axis, x.dims[axis]);
        return Error();
      }
      drop[axis] = true;
    }
  }
  std::vector<int32_t> shape;
  for (int k = 0; k < rank; ++k) {
    if (!drop[k]) shape.push_back(x.dims[k]);
  }
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

PrepareResult PrepareExpandDims(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> axis;
  if (const PrepareResult r = KnownIndices(ctx, 1, &axis); r != PrepareResult::kOk) return r;
  int a = 0;
  if (axis.size() != 1) {
    ctx.Fail("axis must hold one value");
    return Error();
  }
  // A negative axis counts from after the last dimension: -1 appends.
  if (!NormalizeAxis(ctx, axis[0], Rank(x) + 1, &a)) return Error();
  // Example: x [2,3] with axis 1 gives [2,1,3].
  std::vector<int32_t> shape = x.dims;
  shape.insert(shape.begin() + a, 1);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// Builds a strided view in which output dim k reads input dim perm[k] at that dim's contiguous
// input stride. Example: x [2,3,4] has strides [12,4,1], so perm [2,0,1] gives view dims [4,2,3]
// and strides [1,12,4].
PrepareResult PrepareTranspose(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> perm;
  if (const PrepareResult r = KnownIndices(ctx, 1, &perm); r != PrepareResult::kOk) return r;
  const int rank = Rank(x);
  if (static_cast<int>(perm.size()) != rank || rank > kMaxCopyRank) {
    ctx.Fail("perm of %zu values for rank %d", perm.size(), rank);
    return Error();
  }
  int64_t in_strides[kMaxCopyRank];
  ContiguousStrides(x.dims, in_strides);
  StridedView view;
  view.rank = rank;
  std::vector<bool> used(rank, false);
  std::vector<int32_t> shape(rank);
  for (int k = 0; k < rank; ++k) {
    int p = 0;
    if (!NormalizeAxis(ctx, perm[k], rank, &p)) return Error();
    // perm already has rank entries, so rejecting repeats ensures every dim is used exactly once.
    if (used[p]) {
      ctx.Fail("perm is not a permutation");
      return Error();
    }
    used[p] = true;
    shape[k] = x.dims[p];
    view.dims[k] = x.dims[p];
    view.strides[k] = in_strides[p];
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

PrepareResult PrepareShape(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  // The output's declared type picks the index width. The output is 1-D with one entry per input
  // dim.
  const TfLiteType type = ctx.Output(0).type;
  if (type != kTfLiteInt32 && type != kTfLiteInt64) {
    ctx.Fail("output type must be INT32 or INT64");
    return Error();
  }
  return Check(ctx.SetOutput(0, type, {Rank(ctx.Input(0))}));
}

bool EvalShape(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  for (int k = 0; k < Rank(x); ++k) {
    if (out.type == kTfLiteInt32)
      Data<int32_t>(out)[k] = x.dims[k];
    else
      Data<int64_t>(out)[k] = x.dims[k];
  }
  return true;
}

PrepareResult PrepareFill(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& value = ctx.Input(1);
  if (NumElements(value) != 1 || ElementSize(value.type) == 0) {
    ctx.Fail("value must be a scalar");
    return Error();
  }
  std::vector<int64_t> values;
  std::vector<int32_t> shape;
  if (const PrepareResult r = KnownIndices(ctx, 0, &values); r != PrepareResult::kOk) return r;
  if (!Narrow(ctx, values, &shape)) return Error();
  return Check(ctx.SetOutput(0, value.type, std::move(shape)));
}

// Copies the scalar's bytes into every element, whatever the type.
bool EvalFill(OpContext& ctx) {
  TfLiteTensor& out = ctx.Output(0);
  const std::size_t size = ElementSize(out.type);
  auto* p = Data<uint8_t>(out);
  for (int64_t i = 0, n = NumElements(out); i < n; ++i) std::memcpy(p + i * size, ctx.Input(1).data, size);
  return true;
}

// Reads the first element as a double. Any type other than float32 or int32 is read as int64,
// which is the third type PrepareRange allows.
double ScalarValue(const TfLiteTensor& t) {
  switch (t.type) {
    case kTfLiteFloat32: return Data<float>(t)[0];
    case kTfLiteInt32: return Data<int32_t>(t)[0];
    default: return static_cast<double>(Data<int64_t>(t)[0]);
  }
}

PrepareResult PrepareRange(OpContext& ctx) {
  if (!ctx.ExpectCounts(3, 1)) return Error();
  const TfLiteType type = ctx.Input(0).type;
  for (int i = 0; i < 3; ++i) {
    const TfLiteTensor& t = ctx.Input(i);
    if (t.type != type || NumElements(t) != 1 ||
        (type != kTfLiteFloat32 && type != kTfLiteInt32 && type != kTfLiteInt64)) {
      ctx.Fail("start, limit and delta must be scalars of one numeric type");
      return Error();
    }
  }
  // If any of the three values is unknown, Prepare returns kDynamic and leaves the output shape
  // undecided.
  for (int i = 0; i < 3; ++i) {
    if (!ctx.ValuesKnown(ctx.Input(i))) return PrepareResult::kDynamic;
  }
  const double start = ScalarValue(ctx.Input(0));
  const double limit = ScalarValue(ctx.Input(1));
  const double delta = ScalarValue(ctx.Input(2));
  // Rejects a zero delta, a delta pointing away from limit and non-finite endpoints. Equal start
  // and limit pass and give count 0.
  if (delta == 0 || (start < limit && delta < 0) || (start > limit && delta > 0) || !std::isfinite(start) ||
      !std::isfinite(limit)) {
    ctx.Fail("range from %g to %g by %g is empty or endless", start, limit, delta);
    return Error();
  }
  // count = ceil(|limit - start| / |delta|). Example: 0 to 10 by 3 gives ceil(3.33) = 4, so the
  // values are 0, 3, 6, 9.
  const double count = type == kTfLiteFloat32 ? std::ceil(std::fabs((limit - start) / delta))
                                              : std::ceil(std::fabs(limit - start) / std::fabs(delta));
  if (count > INT32_MAX) {
    ctx.Fail("range is too long");
    return Error();
  }
  return Check(ctx.SetOutput(0, type, {static_cast<int32_t>(count)}));
}

template <typename T>
void FillRange(OpContext& ctx) {
  const T start = Data<T>(ctx.Input(0))[0];
  const T delta = Data<T>(ctx.Input(2))[0];
  T* out = Data<T>(ctx.Output(0));
  // Each value is computed as start + i·delta rather than by repeated adding, so float error does
  // not build up across elements.
  for (int64_t i = 0, n = NumElements(ctx.Output(0)); i < n; ++i)
    out[i] = static_cast<T>(start + static_cast<T>(i) * delta);
}

bool EvalRange(OpContext& ctx) {
  switch (ctx.Output(0).type) {
    case kTfLiteFloat32: FillRange<float>(ctx); break;
    case kTfLiteInt32: FillRange<int32_t>(ctx); break;
    default: FillRange<int64_t>(ctx); break;
  }
  return true;
}

// Aligns x's dims with the target shape from the right. New leading dims and size-1 dims get
// stride 0, so the same input element repeats. Example: x [3,1] broadcast to [2,3,4] has input
// strides [1,1], giving view strides [0,1,0].
PrepareResult PrepareBroadcastTo(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> values;
  std::vector<int32_t> shape;
  if (const PrepareResult r = KnownIndices(ctx, 1, &values); r != PrepareResult::kOk) return r;
  if (!Narrow(ctx, values, &shape)) return Error();
  const int rank = static_cast<int>(shape.size());
  if (rank < Rank(x) || rank > kMaxCopyRank) {
    ctx.Fail("cannot broadcast rank %d to rank %d", Rank(x), rank);
    return Error();
  }
  int64_t in_strides[kMaxCopyRank];
  ContiguousStrides(x.dims, in_strides);
  StridedView view;
  view.rank = rank;
  const int lead = rank - Rank(x);
  for (int k = 0; k < rank; ++k) {
    const int32_t d = k < lead ? 1 : x.dims[k - lead];
    if (d != shape[k] && d != 1) {
      ctx.Fail("dimension %d of size %d does not broadcast to %d", k, d, shape[k]);
      return Error();
    }
    view.dims[k] = shape[k];
    view.strides[k] = (k < lead || d == 1) ? 0 : in_strides[k - lead];
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// Each dim k becomes a pair (multiples[k], dims[k]) with strides (0, input stride). Walking the
// pairs in row-major order writes whole copies of that dim back to back. Example: x [2,3] with
// multiples [2,1] gives view dims [2,2,1,3], strides [0,3,0,1] and output [4,3].
PrepareResult PrepareTile(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  std::vector<int64_t> multiples;
  if (const PrepareResult r = KnownIndices(ctx, 1, &multiples); r != PrepareResult::kOk) return r;
  const int rank = Rank(x);
  // The view needs two dims per input dim, so 2·rank must fit kMaxCopyRank.
  if (static_cast<int>(multiples.size()) != rank || 2 * rank > kMaxCopyRank) {
    ctx.Fail("multiples of %zu values for rank %d", multiples.size(), rank);
    return Error();
  }
  int64_t in_strides[kMaxCopyRank];
  ContiguousStrides(x.dims, in_strides);
  // Each dimension becomes (repeat, original): the repeat has stride 0.
  StridedView view;
  view.rank = 2 * rank;
  std::vector<int32_t> shape(rank);
  for (int k = 0; k < rank; ++k) {
    if (multiples[k] < 0 || multiples[k] * x.dims[k] > INT32_MAX) {
      ctx.Fail("multiple %lld is out of range", static_cast<long long>(multiples[k]));
      return Error();
    }
    shape[k] = static_cast<int32_t>(multiples[k] * x.dims[k]);
    view.dims[2 * k] = multiples[k];
    view.strides[2 * k] = 0;
    view.dims[2 * k + 1] = x.dims[k];
    view.strides[2 * k + 1] = in_strides[k];
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

PrepareResult PreparePad(OpContext& ctx) {
  // PADV2 takes a third input, the fill value, which must be a scalar of the input's type.
  const bool v2 = ctx.node().code == b::kPadV2;
  if (!ctx.ExpectCounts(v2 ? 3 : 2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (v2 && (ctx.Input(2).type != x.type || NumElements(ctx.Input(2)) != 1)) {
    ctx.Fail("constant_values must be a scalar of the input's type");
    return Error();
  }
  // The paddings must be known, or the shape is deferred as dynamic.
  if (!ctx.ValuesKnown(ctx.Input(1))) return PrepareResult::kDynamic;
  const TfLiteTensor& paddings = ctx.Input(1);
  const int rank = Rank(x);
  if (paddings.dims != std::vector<int32_t>{rank, 2} || rank > kMaxCopyRank) {
    ctx.Fail("paddings must be [%d, 2]", rank);
    return Error();
  }
  // Plan: the view of the input inside the output (offset and strides of
  // the output), built by reading the paddings as a flat list.
  TfLiteTensor flat_view = {};
  // Reads the [rank, 2] paddings through a flat tensor of 2·rank values that shares their data.
  // pads[2k] is the padding before dim k and pads[2k+1] the padding after it.
  flat_view.type = paddings.type;
  flat_view.dims = {2 * rank};
  flat_view.data = paddings.data;
  std::vector<int64_t> pads;
  if (!ReadIndices(ctx, flat_view, &pads)) return Error();
  std::vector<int32_t> shape(rank);
  for (int k = 0; k < rank; ++k) {
    if (pads[2 * k] < 0 || pads[2 * k + 1] < 0 || pads[2 * k] + pads[2 * k + 1] + x.dims[k] > INT32_MAX) {
      ctx.Fail("paddings of dimension %d are out of range", k);
      return Error();
    }
    shape[k] = static_cast<int32_t>(x.dims[k] + pads[2 * k] + pads[2 * k + 1]);
  }
  // Places each input dim at its output stride and starts at the sum of before-pads × stride.
  // Example: x [2,3] with pads [[1,0],[0,2]] gives output [3,5], strides [5,1] and offset 5.
  int64_t out_strides[kMaxCopyRank];
  ContiguousStrides(shape, out_strides);
  StridedView view;
  view.rank = rank;
  for (int k = 0; k < rank; ++k) {
    view.dims[k] = x.dims[k];
    view.strides[k] = out_strides[k];
    view.offset += pads[2 * k] * out_strides[k];
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

template <typename T>
void PadInto(const T* in, T* out, const StridedView& v) {
  // Walks the input in order and writes each element to its place.
  int64_t count = 1;
  for (int k = 0; k < v.rank; ++k) count *= v.dims[k];
  int64_t coord[kMaxCopyRank] = {};
  // coord is an odometer over the input dims. The destination is recomputed from coord, the
  // strides and offset for each element.
  for (int64_t i = 0; i < count; ++i) {
    int64_t dst = v.offset;
    for (int k = 0; k < v.rank; ++k) dst += coord[k] * v.strides[k];
    out[dst] = in[i];
    for (int k = v.rank - 1; k >= 0; --k) {
      if (++coord[k] < v.dims[k]) break;
      coord[k] = 0;
    }
  }
}

// Prefills the output with the constant (PADV2) or with zeros (PAD), then scatters the input over
// it. Elements are moved as unsigned integers of the same byte width, and any size other than 1, 2
// or 4 is moved as 8 bytes.
bool EvalPad(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  const std::size_t size = ElementSize(out.type);
  auto* p = Data<uint8_t>(out);
  if (ctx.node().code == b::kPadV2) {
    for (int64_t i = 0, n = NumElements(out); i < n; ++i) std::memcpy(p + i * size, ctx.Input(2).data, size);
  } else if (out.bytes > 0) {
    std::memset(p, 0, out.bytes);
  }
  const StridedView v = LoadView(ctx.node().plan);
  switch (size) {
    case 1: PadInto(Data<uint8_t>(x), Data<uint8_t>(out), v); break;
    case 2: PadInto(Data<uint16_t>(x), Data<uint16_t>(out), v); break;
    case 4: PadInto(Data<uint32_t>(x), Data<uint32_t>(out), v); break;
    default: PadInto(Data<uint64_t>(x), Data<uint64_t>(out), v); break;
  }
  return true;
}

// Output (n, h·block + by, w·block + bx, d) reads input channel (by·block + bx)·depth + d. The
// view walks the dims [n, h, by, w, bx, d] in output order, with the input strides for each.
// Example: block 2 and c 8 give depth 2.
PrepareResult PrepareDepthToSpace(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const int32_t block = ctx.GetOptions(opt::kDepthToSpace).Int(0);
  // The 4096 cap keeps block·block within int32, and the channel count must split evenly into
  // block² groups.
  if (x.dims.size() != 4 || block < 1 || block > 4096 || x.dims[3] % (block * block) != 0) {
    ctx.Fail("block size %d does not fit the input", block);
    return Error();
  }
  const int32_t n = x.dims[0], h = x.dims[1], w = x.dims[2], c = x.dims[3];
  const int32_t depth = c / (block * block);
  StridedView view;
  view.rank = 6;
  const int64_t dims[6] = {n, h, block, w, block, depth};
  const int64_t strides[6] = {int64_t{h} * w * c, int64_t{w} * c, int64_t{block} * depth, c, depth, 1};
  for (int k = 0; k < 6; ++k) {
    view.dims[k] = dims[k];
    view.strides[k] = strides[k];
  }
  // Rejects output heights or widths that would overflow int32.
  if (int64_t{h} * block > INT32_MAX || int64_t{w} * block > INT32_MAX) {
    ctx.Fail("output would be too large");
    return Error();
  }
  StoreView(view, &ctx.node().plan);
  return Check(ctx.SetOutput(0, x.type, {n, h * block, w * block, depth}));
}

// Rejects input types whose element size is 0 before running the wrapped shape function, since
// these ops move data by element bytes.
template <PrepareResult (*ShapeFn)(OpContext&)>
PrepareResult WithInputType(OpContext& ctx) {
  if (ctx.NumInputs() > 0 && ctx.HasInput(0) && ElementSize(ctx.Input(0).type) == 0) {
    ctx.Fail("input type is not supported");
    return Error();
  }
  return ShapeFn(ctx);
}

}  // namespace

// TRANSPOSE, BROADCAST_TO, TILE and DEPTH_TO_SPACE run EvalPlannedView on the view their Prepare
// stored in node.plan.
void RegisterShapeOps(KernelTable& table) {
  table.Add(b::kReshape, {WithInputType<PrepareReshape>, EvalCopy});
  table.Add(b::kSqueeze, {WithInputType<PrepareSqueeze>, EvalCopy});
  table.Add(b::kExpandDims, {WithInputType<PrepareExpandDims>, EvalCopy});
  table.Add(b::kTranspose, {WithInputType<PrepareTranspose>, EvalPlannedView});
  table.Add(b::kShape, {PrepareShape, EvalShape, true});
  table.Add(b::kFill, {PrepareFill, EvalFill});
  table.Add(b::kRange, {PrepareRange, EvalRange});
  table.Add(b::kBroadcastTo, {WithInputType<PrepareBroadcastTo>, EvalPlannedView});
  table.Add(b::kTile, {WithInputType<PrepareTile>, EvalPlannedView});
  table.Add(b::kPad, {WithInputType<PreparePad>, EvalPad});
  table.Add(b::kPadV2, {WithInputType<PreparePad>, EvalPad});
  table.Add(b::kDepthToSpace, {WithInputType<PrepareDepthToSpace>, EvalPlannedView});
}

}  // namespace corvane::tflite
