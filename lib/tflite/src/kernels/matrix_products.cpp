// FULLY_CONNECTED and BATCH_MATMUL through OpenBLAS.
#include <cblas.h>

#include <algorithm>

#include "broadcast.h"
#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Checks FULLY_CONNECTED inputs: input 0 is the data, input 1 the weights as [units, depth] and an
// optional input 2 the bias. The data is flattened into rows of depth elements. Example: data
// [2,3,4] (24 elements) with weights [5,4] gives 6 rows, so the output is [6,5], or [2,3,5] when
// keep_num_dims is set.
PrepareResult PrepareFullyConnected(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const TfLiteTensor& w = ctx.Input(1);
  if (!ctx.ExpectType(x, kTfLiteFloat32) || !ctx.ExpectType(w, kTfLiteFloat32)) return Error();
  const Options o = ctx.GetOptions(opt::kFullyConnected);
  float low = 0.0f;
  float high = 0.0f;
  if (!PrepareActivation(ctx, o.Byte(0), &low, &high)) return Error();
  // Option byte 1 is weights_format, and only 0 is accepted.
  if (o.Byte(1) != 0) {
    ctx.Fail("weights_format %d is not supported for float", o.Byte(1));
    return Error();
  }
  // depth must be positive because it divides the element count below. A units count of 0 is
  // allowed.
  if (w.dims.size() != 2 || w.dims[1] <= 0) {
    ctx.Fail("weights '%s' must be [units, inputs]", w.name.c_str());
    return Error();
  }
  const int32_t units = w.dims[0];
  const int32_t depth = w.dims[1];
  const int64_t n = NumElements(x);
  // A scalar input has empty dims and is rejected even when its single element would fit.
  if (x.dims.empty() || n % depth != 0) {
    ctx.Fail("input '%s' of %lld elements does not fit weights of %d inputs", x.name.c_str(), static_cast<long long>(n),
             depth);
    return Error();
  }
  if (ctx.HasInput(2)) {
    const TfLiteTensor& bias = ctx.Input(2);
    if (!ctx.ExpectType(bias, kTfLiteFloat32)) return Error();
    // The bias holds one value per unit and is added per output column.
    if (NumElements(bias) != units) {
      ctx.Fail("bias '%s' must hold %d values", bias.name.c_str(), units);
      return Error();
    }
  }
  std::vector<int32_t> shape;
  // With keep_num_dims, the leading input dims are kept and only the last one changes to units.
  // That is only valid when the last dim is exactly depth; a matching element count alone could
  // make a row cross a dimension boundary.
  if (o.Bool(2)) {
    if (x.dims.back() != depth) {
      ctx.Fail("keep_num_dims needs the last input dimension to be %d", depth);
      return Error();
    }
    shape = x.dims;
    shape.back() = units;
  } else {
    shape = {static_cast<int32_t>(n / depth), units};
  }
  return Check(ctx.SetOutput(0, kTfLiteFloat32, std::move(shape)));
}

// Works in place on a row-major rows×cols block: it adds bias[c] to column c, skipped when bias is
// null, then clamps to the fused activation range [low, high].
void AddBiasAndClamp(float* out, int64_t rows, int64_t cols, const float* bias, float low, float high) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = out + r * cols;
    for (int64_t c = 0; c < cols; ++c) {
      const float v = bias == nullptr ? row[c] : row[c] + bias[c];
      row[c] = std::min(std::max(v, low), high);
    }
  }
}

bool EvalFullyConnected(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  const TfLiteTensor& w = ctx.Input(1);
  TfLiteTensor& out = ctx.Output(0);
  const int units = w.dims[0];
  const int depth = w.dims[1];
  // Prepare already guaranteed that depth is positive and divides the element count, so this
  // division is exact.
  const int rows = static_cast<int>(NumElements(x) / depth);
  float low = 0.0f;
  float high = 0.0f;
  ActivationRange(ctx.GetOptions(opt::kFullyConnected).Byte(0), &low, &high);
  // Computes out = x·wᵀ. x is rows×depth, and w is stored units×depth, so it is transposed with
  // leading dimension depth. Beta 0 overwrites whatever out held. When rows or units is 0 the
  // output is empty and BLAS is not called.
  if (rows > 0 && units > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, units, depth, 1.0f, Data<float>(x), depth,
                Data<float>(w), depth, 0.0f, Data<float>(out), units);
  }
  // Bias and activation are applied in a second pass after the product, not by BLAS.
  AddBiasAndClamp(Data<float>(out), rows, units, ctx.HasInput(2) ? Data<float>(ctx.Input(2)) : nullptr, low, high);
  return true;
}

// Sizes of one matrix product after adjoints are applied (x is m×k, y is k×n), plus the leading
// batch dims of each operand and their broadcast shape.
struct MatMulShape {
  int m, k, n;
  std::vector<int32_t> x_batch, y_batch, out_batch;
};

// With adj_x, the last two dims of x are read as [k, m] instead of [m, k]; with adj_y, those of y
// are read as [n, k] instead of [k, n]. Example: x [2,3,4] and y [4,5] without adjoints give m=3,
// k=4, n=5, x_batch [2], y_batch [] and out_batch [2].
bool MatMulDims(OpContext& ctx, MatMulShape* s) {
  const TfLiteTensor& x = ctx.Input(0);
  const TfLiteTensor& y = ctx.Input(1);
  const Options o = ctx.GetOptions(opt::kBatchMatMul);
  const bool adj_x = o.Bool(0);
  const bool adj_y = o.Bool(1);
  if (x.dims.size() < 2 || y.dims.size() < 2 || x.dims.size() > 5 || y.dims.size() > 5) {
    return ctx.Fail("operands must have rank 2 to 5");
  }
  const std::size_t rx = x.dims.size();
  const std::size_t ry = y.dims.size();
  s->m = adj_x ? x.dims[rx - 1] : x.dims[rx - 2];
  s->k = adj_x ? x.dims[rx - 2] : x.dims[rx - 1];
  const int ky = adj_y ? y.dims[ry - 1] : y.dims[ry - 2];
  s->n = adj_y ? y.dims[ry - 2] : y.dims[ry - 1];
  if (s->k != ky) return ctx.Fail("inner dimensions differ (%d and %d)", s->k, ky);
  s->x_batch.assign(x.dims.begin(), x.dims.end() - 2);
  s->y_batch.assign(y.dims.begin(), y.dims.end() - 2);
  if (!BroadcastShape(s->x_batch, s->y_batch, &s->out_batch)) return ctx.Fail("batch dimensions do not broadcast");
  return true;
}

// Stores m, k and n in node.plan and the three batch shapes in node.shapes, so Eval reuses them
// without recomputing. The output is the broadcast batch followed by [m, n].
PrepareResult PrepareBatchMatMul(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteFloat32) ||
      !ctx.ExpectType(ctx.Input(1), kTfLiteFloat32)) {
    return Error();
  }
  MatMulShape s;
  if (!MatMulDims(ctx, &s)) return Error();
  std::vector<int32_t> shape = s.out_batch;
  shape.push_back(s.m);
  shape.push_back(s.n);
  Node& node = ctx.node();
  node.plan = {s.m, s.k, s.n};
  node.shapes = {s.x_batch, s.y_batch, s.out_batch};
  return Check(ctx.SetOutput(0, kTfLiteFloat32, std::move(shape)));
}

// Runs one sgemm per output batch element. ForEachBroadcast maps each flat output batch index to
// the matching batch index of each operand.
bool EvalBatchMatMul(OpContext& ctx) {
  const Node& node = ctx.node();
  const struct {
    int m, k, n;
  } s = {static_cast<int>(node.plan[0]), static_cast<int>(node.plan[1]), static_cast<int>(node.plan[2])};
  const Options o = ctx.GetOptions(opt::kBatchMatMul);
  const bool adj_x = o.Bool(0);
  const bool adj_y = o.Bool(1);
  const float* px = Data<float>(ctx.Input(0));
  const float* py = Data<float>(ctx.Input(1));
  float* po = Data<float>(ctx.Output(0));
  // Each operand's batch entries are contiguous blocks of these sizes, so a batch index times its
  // size gives the block offset.
  const int64_t x_size = int64_t{s.m} * s.k;
  const int64_t y_size = int64_t{s.k} * s.n;
  const int64_t o_size = int64_t{s.m} * s.n;
  // An empty output matrix means there is nothing to write.
  if (o_size == 0) return true;
  ForEachBroadcast<2>(
      node.shapes[2], {&node.shapes[0], &node.shapes[1]}, [&](int64_t b_out, const std::array<int64_t, 2>& ix) {
        float* c = po + b_out * o_size;
        // With k of 0 each product is a sum over nothing, so the block is zeroed directly.
        if (s.k == 0) {
          std::fill(c, c + o_size, 0.0f);
          return;
        }
        // The stored layout decides the leading dims: transposed x is stored k×m (lda m) and plain
        // x m×k (lda k). Likewise y is stored n×k (ldb k) when transposed, or k×n (ldb n) when
        // plain.
        cblas_sgemm(CblasRowMajor, adj_x ? CblasTrans : CblasNoTrans, adj_y ? CblasTrans : CblasNoTrans, s.m, s.n, s.k,
                    1.0f, px + ix[0] * x_size, adj_x ? s.m : s.k, py + ix[1] * y_size, adj_y ? s.k : s.n, 0.0f, c, s.n);
      });
  return true;
}

}  // namespace

void RegisterMatrixProducts(KernelTable& table) {
  table.Add(b::kFullyConnected, {PrepareFullyConnected, EvalFullyConnected});
  table.Add(b::kBatchMatMul, {PrepareBatchMatMul, EvalBatchMatMul});
}

}  // namespace corvane::tflite
