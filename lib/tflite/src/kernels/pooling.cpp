// AVERAGE_POOL_2D and MAX_POOL_2D; the window is clipped to the input and
// the average counts only in-bounds elements.
#include <algorithm>
#include <limits>

#include "kernel.h"
#include "window.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;

// Holds the filter and stride sizes, the row and column windows (output size and leading padding),
// and the activation clamp range.
struct PoolGeometry {
  int filter_h, filter_w, stride_h, stride_w;
  Window wy, wx;
  float low, high;
};

// Prepare and Eval both call this, so they derive the same geometry from the options. The option
// slots are: 0 padding, 1 stride_w, 2 stride_h, 3 filter_w, 4 filter_h, 5 activation. Dilation is
// fixed at 1.
bool Geometry(OpContext& ctx, PoolGeometry* g) {
  const TfLiteTensor& x = ctx.Input(0);
  if (!ctx.ExpectType(x, kTfLiteFloat32)) return false;
  if (x.dims.size() != 4) return ctx.Fail("input must be 4-D");
  const Options o = ctx.GetOptions(schema::options::kPool2D);
  g->stride_w = o.Int(1);
  g->stride_h = o.Int(2);
  g->filter_w = o.Int(3);
  g->filter_h = o.Int(4);
  return PrepareActivation(ctx, o.Byte(5), &g->low, &g->high) &&
         ComputeWindow(ctx, o.Byte(0), x.dims[1], g->filter_h, g->stride_h, 1, &g->wy) &&
         ComputeWindow(ctx, o.Byte(0), x.dims[2], g->filter_w, g->stride_w, 1, &g->wx);
}

PrepareResult PreparePool(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  PoolGeometry g;
  if (!Geometry(ctx, &g)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  // The layout is NHWC, so batch and channels pass through unchanged.
  return Check(ctx.SetOutput(0, kTfLiteFloat32, {x.dims[0], g.wy.out, g.wx.out, x.dims[3]}));
}

bool EvalPool(OpContext& ctx) {
  PoolGeometry g;
  if (!Geometry(ctx, &g)) return false;
  const TfLiteTensor& x = ctx.Input(0);
  const int batch = x.dims[0];
  const int in_h = x.dims[1];
  const int in_w = x.dims[2];
  const int channels = x.dims[3];
  const bool average = ctx.node().code == b::kAveragePool2D;
  const float* in = Data<float>(x);
  float* out = Data<float>(ctx.Output(0));
  for (int n = 0; n < batch; ++n) {
    for (int oy = 0; oy < g.wy.out; ++oy) {
      // Clips the window to the input rows. Example: stride 2, pad_before 1, filter 3 and oy 0
      // give y0 = max(-1,0) = 0 and y1 = min(2, in_h) = 2, so only two rows are read.
      const int y0 = std::max(oy * g.stride_h - g.wy.pad_before, 0);
      const int y1 = std::min(oy * g.stride_h - g.wy.pad_before + g.filter_h, in_h);
      for (int ox = 0; ox < g.wx.out; ++ox) {
        const int x0 = std::max(ox * g.stride_w - g.wx.pad_before, 0);
        const int x1 = std::min(ox * g.stride_w - g.wx.pad_before + g.filter_w, in_w);
        float* px = out + ((int64_t{n} * g.wy.out + oy) * g.wx.out + ox) * channels;
        // Accumulates in the output pixel, channels innermost (contiguous).
        std::fill(px, px + channels, average ? 0.0f : -std::numeric_limits<float>::infinity());
        for (int iy = y0; iy < y1; ++iy) {
          for (int ix = x0; ix < x1; ++ix) {
            const float* src = in + ((int64_t{n} * in_h + iy) * in_w + ix) * channels;
            if (average) {
              for (int c = 0; c < channels; ++c) px[c] += src[c];
            } else {
              for (int c = 0; c < channels; ++c) px[c] = std::max(px[c], src[c]);
            }
          }
        }
        // count is the number of in-bounds pixels (2 rows × 3 columns gives 6). The floor of 1
        // avoids a division by zero for an empty window, which averages to 0; for max pooling an
        // empty window stays -inf until the clamp.
        const float count = static_cast<float>(std::max((y1 - y0) * (x1 - x0), 1));
        for (int c = 0; c < channels; ++c) {
          const float v = average ? px[c] / count : px[c];
          // The activation clamp is applied to both the average and the max result.
          px[c] = std::min(std::max(v, g.low), g.high);
        }
      }
    }
  }
  return true;
}

}  // namespace

void RegisterPooling(KernelTable& table) {
  table.Add(b::kAveragePool2D, {PreparePool, EvalPool});
  table.Add(b::kMaxPool2D, {PreparePool, EvalPool});
}

}  // namespace corvane::tflite
