/*
 * For one spatial dimension, computes how many positions a sliding window takes and how much
 * padding comes before the first one. Bad parameters are reported through the context's Fail.
 */
#include "window.h"

#include <algorithm>
#include <cstdint>

#include "kernel.h"

namespace corvane::tflite {

bool ComputeWindow(OpContext& ctx, int padding, int in, int kernel, int stride, int dilation, Window* w) {
  if (stride < 1 || dilation < 1 || kernel < 1) {
    return ctx.Fail("stride %d, dilation %d and window %d must be positive", stride, dilation, kernel);
  }
  // Bounded so that positions inside the kernels' loops fit in an int.
  constexpr int64_t kLimit = int64_t{1} << 24;
  // Span of a dilated window: kernel 3 with dilation 2 covers 5 inputs.
  const int64_t effective = int64_t{kernel - 1} * dilation + 1;
  if (effective > kLimit || stride > kLimit) return ctx.Fail("window or stride is too large");
  int64_t out;
  if (padding == schema::kPaddingSame) {
    // SAME gives ceil(in / stride), so in 7 with stride 2 gives 4.
    out = (int64_t{in} + stride - 1) / stride;
  } else if (padding == schema::kPaddingValid) {
    if (in < effective)
      return ctx.Fail("window of %lld exceeds the input of %d", static_cast<long long>(effective), in);
    // VALID keeps only full windows: in 7, span 3 and stride 2 give 3.
    out = (in - effective) / stride + 1;
  } else {
    return ctx.Fail("padding %d is not supported", padding);
  }
  // Total padding lets the last window fit, and SAME puts half of it, rounded down, first. For in
  // 7, stride 2 and span 3, out is 4, total is 2 and pad_before is 1.
  const int64_t total = std::max<int64_t>((out - 1) * stride + effective - in, 0);
  w->out = static_cast<int>(out);
  w->pad_before = padding == schema::kPaddingSame ? static_cast<int>(total / 2) : 0;
  return true;
}

}  // namespace corvane::tflite
