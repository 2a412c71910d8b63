// SOFTMAX, LOG_SOFTMAX and L2_NORMALIZATION over the last axis.
#include <algorithm>
#include <cmath>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;

// One Prepare serves all three ops, and the output takes the input's shape. L2_NORMALIZATION also
// requires a fused activation of NONE, because Eval applies no activation.
PrepareResult PrepareLastAxis(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteFloat32)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (x.dims.empty()) {
    ctx.Fail("input must have rank 1 or more");
    return Error();
  }
  if (ctx.node().code == b::kL2Normalization && ctx.GetOptions(schema::options::kL2Norm).Byte(0) != schema::kActNone) {
    ctx.Fail("fused activation must be NONE");
    return Error();
  }
  return Check(ctx.SetOutput(0, kTfLiteFloat32, x.dims));
}

bool EvalLastAxis(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  const int64_t depth = x.dims.back();
  // A zero-length last axis gives 0 rows, which avoids a division by zero and skips all work.
  const int64_t rows = depth == 0 ? 0 : NumElements(x) / depth;
  const int32_t code = ctx.node().code;
  // beta is read from the softmax options for every code but is used only in the SOFTMAX branch.
  const float beta = ctx.GetOptions(schema::options::kSoftmax).Float(0);
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = Data<float>(x) + r * depth;
    float* o = Data<float>(out) + r * depth;
    if (code == b::kL2Normalization) {
      float ss = 0.0f;
      for (int64_t k = 0; k < depth; ++k) ss += in[k] * in[k];
      // The floor of 1e-6 keeps an all-zero row from dividing by zero; such a row comes out as
      // zeros.
      const float norm = std::max(std::sqrt(ss), 1e-6f);
      for (int64_t k = 0; k < depth; ++k) o[k] = in[k] / norm;
      continue;
    }
    // Subtracting the row max keeps every exp argument at or below 0, so exp cannot overflow. The
    // row is non-empty here because rows > 0 implies depth > 0.
    const float max = *std::max_element(in, in + depth);
    if (code == b::kSoftmax) {
      float sum = 0.0f;
      for (int64_t k = 0; k < depth; ++k) {
        o[k] = std::exp(beta * (in[k] - max));
        sum += o[k];
      }
      for (int64_t k = 0; k < depth; ++k) o[k] /= sum;
    } else {
      float sum = 0.0f;
      for (int64_t k = 0; k < depth; ++k) sum += std::exp(in[k] - max);
      const float log_sum = std::log(sum);
      for (int64_t k = 0; k < depth; ++k) o[k] = in[k] - max - log_sum;
    }
  }
  return true;
}

}  // namespace

void RegisterNormalization(KernelTable& table) {
  for (int32_t code : {b::kSoftmax, b::kLogSoftmax, b::kL2Normalization}) {
    table.Add(code, {PrepareLastAxis, EvalLastAxis});
  }
}

}  // namespace corvane::tflite
