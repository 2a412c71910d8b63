// CONV_2D (im2col and OpenBLAS) and DEPTHWISE_CONV_2D on NHWC tensors.
#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "kernel.h"
#include "window.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Shapes, strides, windows and clamp bounds of one convolution, computed from the tensors and
// options in both prepare and eval.
struct ConvGeometry {
  int batch, in_h, in_w, in_c;
  int k_h, k_w, out_c;
  int stride_h, stride_w, dil_h, dil_w;
  Window wy, wx;
  float low, high;
};

// The input is [batch, h, w, c]. A CONV_2D filter is [out_c, k_h, k_w, in_c], and a depthwise one
// is [1, k_h, k_w, out_c].
bool Geometry(OpContext& ctx, bool depthwise, ConvGeometry* g) {
  const TfLiteTensor& x = ctx.Input(0);
  const TfLiteTensor& f = ctx.Input(1);
  if (!ctx.ExpectType(x, kTfLiteFloat32) || !ctx.ExpectType(f, kTfLiteFloat32)) return false;
  if (x.dims.size() != 4 || f.dims.size() != 4) return ctx.Fail("input and filter must be 4-D");
  const Options o = ctx.GetOptions(depthwise ? opt::kDepthwiseConv2D : opt::kConv2D);
  const int padding = o.Byte(0);
  g->stride_w = o.Int(1);
  g->stride_h = o.Int(2);
  // In the depthwise table, the activation and both dilations come one field later than in the
  // conv table.
  const int8_t activation = o.Byte(depthwise ? 4 : 3);
  // Each dilation is 1 when its field is absent.
  g->dil_w = o.Int(depthwise ? 5 : 4, 1);
  g->dil_h = o.Int(depthwise ? 6 : 5, 1);
  g->batch = x.dims[0];
  g->in_h = x.dims[1];
  g->in_w = x.dims[2];
  g->in_c = x.dims[3];
  g->k_h = f.dims[1];
  g->k_w = f.dims[2];
  if (depthwise) {
    g->out_c = f.dims[3];
    // 8 input channels and 16 outputs give a multiplier of 2, but 12 outputs fail because 12 % 8
    // != 0; in_c == 0 is refused before the modulo can run.
    if (f.dims[0] != 1 || g->in_c == 0 || g->out_c % g->in_c != 0) {
      return ctx.Fail("filter [%d,%d,%d,%d] does not fit %d input channels", f.dims[0], f.dims[1], f.dims[2], f.dims[3],
                      g->in_c);
    }
  } else {
    g->out_c = f.dims[0];
    if (f.dims[3] != g->in_c) {
      return ctx.Fail("filter has %d input channels, the input %d (grouped convolution is not supported)", f.dims[3],
                      g->in_c);
    }
  }
  // ExpectCounts accepts two inputs, but the bias is still required.
  if (!ctx.HasInput(2)) return ctx.Fail("Tensor at index 2 was optional but was expected");
  const TfLiteTensor& bias = ctx.Input(2);
  if (!ctx.ExpectType(bias, kTfLiteFloat32)) return false;
  if (NumElements(bias) != g->out_c) return ctx.Fail("bias must hold %d values", g->out_c);
  return PrepareActivation(ctx, activation, &g->low, &g->high) &&
         ComputeWindow(ctx, padding, g->in_h, g->k_h, g->stride_h, g->dil_h, &g->wy) &&
         ComputeWindow(ctx, padding, g->in_w, g->k_w, g->stride_w, g->dil_w, &g->wx);
}

bool IsPointwise(const ConvGeometry& g) {
  // With a 1x1 kernel, stride 1 and no leading padding, each input pixel is already its own patch
  // row, so no im2col and no scratch are needed.
  return g.k_h == 1 && g.k_w == 1 && g.stride_h == 1 && g.stride_w == 1 && g.wy.pad_before == 0 && g.wx.pad_before == 0;
}

PrepareResult PrepareConv(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const bool depthwise = ctx.node().code == b::kDepthwiseConv2D;
  ConvGeometry g;
  if (!Geometry(ctx, depthwise, &g)) return Error();
  if (!depthwise && !IsPointwise(g)) {
    // One image's patches, reused for every image of the batch.
    const std::size_t patches = static_cast<std::size_t>(g.wy.out) * g.wx.out;
    if (!ctx.ReserveScratch(patches * g.k_h * g.k_w * g.in_c)) return Error();
  }
  return Check(ctx.SetOutput(0, kTfLiteFloat32, {g.batch, g.wy.out, g.wx.out, g.out_c}));
}

void Im2Col(const float* image, const ConvGeometry& g, float* cols) {
  // Each output pixel gets one row of k_h * k_w * in_c values ordered (ky, kx, c), the same order
  // as one output channel of the filter.
  const int patch = g.k_h * g.k_w * g.in_c;
  for (int oy = 0; oy < g.wy.out; ++oy) {
    for (int ox = 0; ox < g.wx.out; ++ox) {
      float* row = cols + (int64_t{oy} * g.wx.out + ox) * patch;
      for (int ky = 0; ky < g.k_h; ++ky) {
        // With stride 2, pad_before 1 and dilation 1, output row 0 at ky = 0 reads input row -1,
        // which falls in the padding.
        const int iy = oy * g.stride_h - g.wy.pad_before + ky * g.dil_h;
        for (int kx = 0; kx < g.k_w; ++kx) {
          const int ix = ox * g.stride_w - g.wx.pad_before + kx * g.dil_w;
          float* dst = row + (ky * g.k_w + kx) * g.in_c;
          // Taps outside the image are written as zeros, which stand for the padding.
          if (iy < 0 || iy >= g.in_h || ix < 0 || ix >= g.in_w) {
            std::fill(dst, dst + g.in_c, 0.0f);
          } else {
            std::copy_n(image + (int64_t{iy} * g.in_w + ix) * g.in_c, g.in_c, dst);
          }
        }
      }
    }
  }
}

void BiasAndClamp(float* out, int64_t pixels, const float* bias, int channels, float low, float high) {
  for (int64_t p = 0; p < pixels; ++p) {
    float* px = out + p * channels;
    for (int c = 0; c < channels; ++c) px[c] = std::min(std::max(px[c] + bias[c], low), high);
  }
}

bool EvalConv2D(OpContext& ctx) {
  ConvGeometry g;
  if (!Geometry(ctx, false, &g)) return false;
  const float* x = Data<float>(ctx.Input(0));
  const float* filter = Data<float>(ctx.Input(1));
  float* out = Data<float>(ctx.Output(0));
  const int pixels = g.wy.out * g.wx.out;
  const int patch = g.k_h * g.k_w * g.in_c;
  const bool pointwise = IsPointwise(g);
  for (int n = 0; n < g.batch; ++n) {
    const float* image = x + int64_t{n} * g.in_h * g.in_w * g.in_c;
    float* result = out + int64_t{n} * pixels * g.out_c;
    // In the pointwise case the image itself is a [pixels, in_c] matrix, and in_c equals patch.
    const float* cols = image;
    if (!pointwise) {
      Im2Col(image, g, ctx.node().scratch.data());
      cols = ctx.node().scratch.data();
    }
    if (pixels > 0 && g.out_c > 0 && patch > 0) {
      // This computes result[pixels, out_c] = cols[pixels, patch] times the transpose of
      // filter[out_c, patch]; beta 0 overwrites result.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, pixels, g.out_c, patch, 1.0f, cols, patch, filter, patch,
                  0.0f, result, g.out_c);
    } else {
      // When patch is 0 the product is all zeros, so the output becomes the bias after clamping.
      std::fill(result, result + int64_t{pixels} * g.out_c, 0.0f);
    }
    BiasAndClamp(result, pixels, Data<float>(ctx.Input(2)), g.out_c, g.low, g.high);
  }
  return true;
}

bool EvalDepthwise(OpContext& ctx) {
  ConvGeometry g;
  if (!Geometry(ctx, true, &g)) return false;
  const float* x = Data<float>(ctx.Input(0));
  const float* filter = Data<float>(ctx.Input(1));
  const float* bias = Data<float>(ctx.Input(2));
  float* out = Data<float>(ctx.Output(0));
  // The number of output channels that each input channel feeds.
  const int multiplier = g.out_c / g.in_c;
  for (int n = 0; n < g.batch; ++n) {
    const float* image = x + int64_t{n} * g.in_h * g.in_w * g.in_c;
    for (int oy = 0; oy < g.wy.out; ++oy) {
      for (int ox = 0; ox < g.wx.out; ++ox) {
        float* px = out + ((int64_t{n} * g.wy.out + oy) * g.wx.out + ox) * g.out_c;
        // Each pixel starts from the bias and accumulates the taps that fall inside the image.
        for (int o = 0; o < g.out_c; ++o) px[o] = bias[o];
        for (int ky = 0; ky < g.k_h; ++ky) {
          const int iy = oy * g.stride_h - g.wy.pad_before + ky * g.dil_h;
          // Taps in the padding are skipped, since zeros add nothing to the sum.
          if (iy < 0 || iy >= g.in_h) continue;
          for (int kx = 0; kx < g.k_w; ++kx) {
            const int ix = ox * g.stride_w - g.wx.pad_before + kx * g.dil_w;
            if (ix < 0 || ix >= g.in_w) continue;
            const float* in = image + (int64_t{iy} * g.in_w + ix) * g.in_c;
            // This tap's out_c weights are contiguous in the [1, k_h, k_w, out_c] filter.
            const float* w = filter + (int64_t{ky} * g.k_w + kx) * g.out_c;
            if (multiplier == 1) {
              for (int o = 0; o < g.out_c; ++o) px[o] += in[o] * w[o];
            } else {
              // Output channel o reads input channel o / multiplier: with multiplier 2, outputs 0
              // and 1 come from input 0, and outputs 2 and 3 from input 1.
              for (int o = 0; o < g.out_c; ++o) px[o] += in[o / multiplier] * w[o];
            }
          }
        }
        for (int o = 0; o < g.out_c; ++o) px[o] = std::min(std::max(px[o], g.low), g.high);
      }
    }
  }
  return true;
}

}  // namespace

void RegisterConvolutions(KernelTable& table) {
  // Both codes share PrepareConv, which picks the variant from the node's code.
  table.Add(b::kConv2D, {PrepareConv, EvalConv2D});
  table.Add(b::kDepthwiseConv2D, {PrepareConv, EvalDepthwise});
}

}  // namespace corvane::tflite
