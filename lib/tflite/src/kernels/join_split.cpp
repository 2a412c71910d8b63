// CONCATENATION, PACK, UNPACK, SPLIT and SPLIT_V: block copies around one
// axis.
#include <cstring>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Product of the dims before `axis`. For axis 0 it is 1.
int64_t Outer(const std::vector<int32_t>& dims, int axis) {
  int64_t n = 1;
  for (int k = 0; k < axis; ++k) n *= dims[k];
  return n;
}

// Bytes of one slice at `axis` (the dims after it).
int64_t InnerBytes(const TfLiteTensor& t, int axis) {
  // For float32 [2,3,4] at axis 1 this is 4 * 4 = 16 bytes.
  int64_t n = static_cast<int64_t>(ElementSize(t.type));
  for (int k = axis + 1; k < Rank(t); ++k) n *= t.dims[k];
  return n;
}

// Each input from the second on must match the first in type, in rank, and in every dim except
// skip_axis. A skip_axis of -1 compares all dims.
bool SameShapes(OpContext& ctx, int count, const TfLiteTensor& first, int skip_axis) {
  for (int i = 1; i < count; ++i) {
    const TfLiteTensor& t = ctx.Input(i);
    if (t.type != first.type || Rank(t) != Rank(first)) return ctx.Fail("inputs differ in type or rank");
    for (int k = 0; k < Rank(t); ++k) {
      if (k != skip_axis && t.dims[k] != first.dims[k]) return ctx.Fail("input %d differs in dimension %d", i, k);
    }
  }
  return true;
}

bool InputsPresent(OpContext& ctx) {
  if (ctx.NumInputs() < 1 || ctx.NumOutputs() != 1) return ctx.Fail("expects inputs and one output");
  for (int i = 0; i < ctx.NumInputs(); ++i) {
    if (!ctx.HasInput(i)) return ctx.Fail("input %d is required", i);
  }
  return true;
}

// For CONCATENATION the axis is the first int of its options. For PACK it is the second; the first
// is values_count.
int JoinAxis(OpContext& ctx) {
  return ctx.node().code == b::kConcatenation ? ctx.GetOptions(opt::kConcatenation).Int(0)
                                              : ctx.GetOptions(opt::kPack).Int(1);
}

PrepareResult PrepareJoin(OpContext& ctx) {
  if (!InputsPresent(ctx)) return Error();
  const bool pack = ctx.node().code == b::kPack;
  const TfLiteTensor& first = ctx.Input(0);
  // PACK adds one dim, so its axis may equal the input rank.
  const int out_rank = Rank(first) + (pack ? 1 : 0);
  int axis = 0;
  if (!NormalizeAxis(ctx, JoinAxis(ctx), out_rank, &axis)) return Error();
  // EvalJoin applies no activation, so any fused activation other than NONE is rejected.
  if (!pack && ctx.GetOptions(opt::kConcatenation).Byte(1) != schema::kActNone) {
    ctx.Fail("fused activation must be NONE");
    return Error();
  }
  if (pack && ctx.GetOptions(opt::kPack).Int(0) != ctx.NumInputs()) {
    ctx.Fail("values_count %d differs from %d inputs", ctx.GetOptions(opt::kPack).Int(0), ctx.NumInputs());
    return Error();
  }
  if (!SameShapes(ctx, ctx.NumInputs(), first, pack ? -1 : axis)) return Error();
  std::vector<int32_t> shape = first.dims;
  if (pack) {
    shape.insert(shape.begin() + axis, ctx.NumInputs());
  } else {
    // The sum is taken in int64 so a total past INT32_MAX is caught before it is narrowed.
    int64_t total = 0;
    for (int i = 0; i < ctx.NumInputs(); ++i) total += ctx.Input(i).dims[axis];
    if (total > INT32_MAX) {
      ctx.Fail("joined dimension is too large");
      return Error();
    }
    shape[axis] = static_cast<int32_t>(total);
  }
  return Check(ctx.SetOutput(0, first.type, std::move(shape)));
}

// The axis is normalized against the output rank, matching the out_rank used in PrepareJoin.
bool EvalJoin(OpContext& ctx) {
  const bool pack = ctx.node().code == b::kPack;
  TfLiteTensor& out = ctx.Output(0);
  int axis = 0;
  NormalizeAxis(ctx, JoinAxis(ctx), Rank(out), &axis);
  const int64_t outer = Outer(out.dims, axis);
  const int64_t inner = InnerBytes(out, axis);
  auto* dst = Data<uint8_t>(out);
  // For each outer index, each input's block is copied in input order. Concatenating float32 [2,3]
  // and [2,1] on axis 1 copies 12 then 4 bytes, once per row.
  for (int64_t o = 0; o < outer; ++o) {
    for (int i = 0; i < ctx.NumInputs(); ++i) {
      // For PACK each input gives one slice, since the new dim has no extent in the input.
      const int64_t block = (pack ? 1 : ctx.Input(i).dims[axis]) * inner;
      std::memcpy(dst, Data<uint8_t>(ctx.Input(i)) + o * block, static_cast<std::size_t>(block));
      dst += block;
    }
  }
  return true;
}

// Splits input `data` along `axis` into the outputs' sizes.
void SplitInto(OpContext& ctx, const TfLiteTensor& data, int axis, bool drop_axis) {
  const int64_t outer = Outer(data.dims, axis);
  const int64_t inner = InnerBytes(data, axis);
  const auto* src = Data<uint8_t>(data);
  for (int64_t o = 0; o < outer; ++o) {
    for (int i = 0; i < ctx.NumOutputs(); ++i) {
      TfLiteTensor& out = ctx.Output(i);
      const int64_t block = (drop_axis ? 1 : out.dims[axis]) * inner;
      // Each output block's offset is o * block, the output's own stride.
      std::memcpy(Data<uint8_t>(out) + o * block, src, static_cast<std::size_t>(block));
      src += block;
    }
  }
}

// num (first int) and the dim at axis (second int) must both equal the number of outputs. Each
// output drops that dim.
PrepareResult PrepareUnpack(OpContext& ctx) {
  if (ctx.NumInputs() < 1 || !ctx.HasInput(0)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const Options o = ctx.GetOptions(opt::kUnpack);
  int axis = 0;
  if (!NormalizeAxis(ctx, o.Int(1), Rank(x), &axis)) return Error();
  if (x.dims[axis] != ctx.NumOutputs() || o.Int(0) != ctx.NumOutputs()) {
    ctx.Fail("num %d, outputs %d and dimension %d differ", o.Int(0), ctx.NumOutputs(), x.dims[axis]);
    return Error();
  }
  std::vector<int32_t> shape = x.dims;
  shape.erase(shape.begin() + axis);
  for (int i = 0; i < ctx.NumOutputs(); ++i) {
    if (!ctx.SetOutput(i, x.type, shape)) return Error();
  }
  return Ok();
}

bool EvalUnpack(OpContext& ctx) {
  int axis = 0;
  NormalizeAxis(ctx, ctx.GetOptions(opt::kUnpack).Int(1), Rank(ctx.Input(0)), &axis);
  SplitInto(ctx, ctx.Input(0), axis, true);
  return true;
}

// SPLIT: (axis, data); SPLIT_V: (data, size_splits, axis).
int DataInput(OpContext& ctx) { return ctx.node().code == b::kSplit ? 1 : 0; }
int AxisInput(OpContext& ctx) { return ctx.node().code == b::kSplit ? 0 : 2; }

// The axis tensor must hold exactly one value. That value is normalized against the data input's
// rank.
bool SplitAxis(OpContext& ctx, int* axis) {
  std::vector<int64_t> values;
  if (!ReadIndices(ctx, ctx.Input(AxisInput(ctx)), &values)) return false;
  if (values.size() != 1) return ctx.Fail("axis must hold one value");
  return NormalizeAxis(ctx, values[0], Rank(ctx.Input(DataInput(ctx))), axis);
}

PrepareResult PrepareSplit(OpContext& ctx) {
  const bool v = ctx.node().code == b::kSplitV;
  // SPLIT_V needs three inputs and SPLIT needs two, and at least one output.
  if (ctx.NumInputs() < (v ? 3 : 2) || ctx.NumOutputs() < 1) {
    ctx.Fail("wrong number of inputs or outputs");
    return Error();
  }
  for (int i = 0; i < (v ? 3 : 2); ++i) {
    if (!ctx.HasInput(i)) return Error();
  }
  // If the axis or size_splits is not constant, shapes are left to kDynamic.
  if (!ctx.ValuesKnown(ctx.Input(AxisInput(ctx))) || (v && !ctx.ValuesKnown(ctx.Input(1)))) {
    return PrepareResult::kDynamic;
  }
  const TfLiteTensor& x = ctx.Input(DataInput(ctx));
  int axis = 0;
  if (!SplitAxis(ctx, &axis)) return Error();
  const int parts = ctx.NumOutputs();
  const int32_t dim = x.dims[axis];
  std::vector<int64_t> sizes;
  if (v) {
    if (!ReadIndices(ctx, ctx.Input(1), &sizes)) return Error();
    if (static_cast<int>(sizes.size()) != parts) {
      ctx.Fail("%zu sizes for %d outputs", sizes.size(), parts);
      return Error();
    }
    // One -1 entry is allowed, and its size is inferred. A second -1 fails as invalid. For dim 10
    // with sizes {3, -1, 2}, known is 5 and the -1 becomes 5.
    int64_t known = 0;
    int inferred = -1;
    for (int i = 0; i < parts; ++i) {
      if (sizes[i] == -1 && inferred < 0) {
        inferred = i;
      } else if (sizes[i] < 0) {
        ctx.Fail("size_splits are invalid");
        return Error();
      } else {
        known += sizes[i];
      }
    }
    if (inferred >= 0) sizes[inferred] = dim - known;
    if ((inferred >= 0 && known > dim) || (inferred < 0 && known != dim)) {
      ctx.Fail("size_splits do not add up to %d", dim);
      return Error();
    }
  } else {
    // SPLIT needs the dim to divide evenly, and num_splits to equal the output count.
    if (dim % parts != 0 || ctx.GetOptions(opt::kSplit).Int(0) != parts) {
      ctx.Fail("cannot split %d into %d parts", dim, parts);
      return Error();
    }
    sizes.assign(parts, dim / parts);
  }
  for (int i = 0; i < parts; ++i) {
    std::vector<int32_t> shape = x.dims;
    shape[axis] = static_cast<int32_t>(sizes[i]);
    if (!ctx.SetOutput(i, x.type, std::move(shape))) return Error();
  }
  // The normalized axis is kept in the plan, so EvalSplit does not reread the axis tensor.
  ctx.node().plan.assign(1, axis);
  return Ok();
}

bool EvalSplit(OpContext& ctx) {
  SplitInto(ctx, ctx.Input(DataInput(ctx)), static_cast<int>(ctx.node().plan[0]), false);
  return true;
}

}  // namespace

// CONCATENATION and PACK share one pair of functions, as do SPLIT and SPLIT_V. Each branches on
// the node code.
void RegisterJoinSplit(KernelTable& table) {
  table.Add(b::kConcatenation, {PrepareJoin, EvalJoin});
  table.Add(b::kPack, {PrepareJoin, EvalJoin});
  table.Add(b::kUnpack, {PrepareUnpack, EvalUnpack});
  table.Add(b::kSplit, {PrepareSplit, EvalSplit});
  table.Add(b::kSplitV, {PrepareSplit, EvalSplit});
}

}  // namespace corvane::tflite
