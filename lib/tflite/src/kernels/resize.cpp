// RESIZE_BILINEAR with the align_corners and half_pixel_centers rules.
#include <algorithm>
#include <cmath>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;

// Input 0 is NHWC. Input 1 must hold known values [out_h, out_w].
PrepareResult PrepareResize(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteFloat32)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (x.dims.size() != 4) {
    ctx.Fail("input must be 4-D");
    return Error();
  }
  // An empty image has no pixel to sample from.
  if ((x.dims[1] == 0 || x.dims[2] == 0) && x.dims[0] > 0 && x.dims[3] > 0) {
    ctx.Fail("input image has no pixels");
    return Error();
  }
  std::vector<int64_t> size;
  if (const PrepareResult r = KnownIndices(ctx, 1, &size); r != PrepareResult::kOk) return r;
  // Each size is kept within [1, INT32_MAX] so the int32 narrowing below is exact.
  if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > INT32_MAX || size[1] > INT32_MAX) {
    ctx.Fail("size must hold two positive values");
    return Error();
  }
  ctx.node().plan = {size[0], size[1]};
  return Check(ctx.SetOutput(0, kTfLiteFloat32,
                             {x.dims[0], static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]), x.dims[3]}));
}

// The two neighbouring source indices and the weight f toward i1.
struct Sample {
  int i0, i1;
  float f;
};

// Maps an output index to a source coordinate. align_corners uses scale (in-1)/(out-1), which maps
// the end pixels onto each other; otherwise the scale is in/out. Example: in 4, out 8 with
// half_pixel gives scale 0.5. o=3 then gives v=1.25, so i0=1, i1=2 and f=0.25. o=0 gives v=-0.25,
// and both indices clamp to 0.
Sample SourceOf(int o, int in, int out, bool align_corners, bool half_pixel) {
  const float scale = (align_corners && out > 1) ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                                 : static_cast<float>(in) / static_cast<float>(out);
  const float v =
      (half_pixel && !align_corners) ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
  const float lower = std::floor(v);
  const int i0 = static_cast<int>(lower);
  // Both indices are clamped into [0, in-1] so edge samples stay in bounds. f is taken from the
  // unclamped floor.
  return {std::clamp(i0, 0, in - 1), std::clamp(i0 + 1, 0, in - 1), v - lower};
}

bool EvalResize(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  const Options o = ctx.GetOptions(schema::options::kResizeBilinear);
  // Option slots 2 and 3 hold align_corners and half_pixel_centers.
  const bool align = o.Bool(2);
  const bool half = o.Bool(3);
  const int n = x.dims[0], in_h = x.dims[1], in_w = x.dims[2], c = x.dims[3];
  const int out_h = static_cast<int>(ctx.node().plan[0]);
  const int out_w = static_cast<int>(ctx.node().plan[1]);
  const float* in = Data<float>(x);
  float* out = Data<float>(ctx.Output(0));
  for (int b = 0; b < n; ++b) {
    for (int y = 0; y < out_h; ++y) {
      const Sample sy = SourceOf(y, in_h, out_h, align, half);
      for (int xo = 0; xo < out_w; ++xo) {
        const Sample sx = SourceOf(xo, in_w, out_w, align, half);
        // Points at the two source rows. The x weight blends within each row, then the y weight
        // blends the two rows.
        const float* r0 = in + (int64_t{b} * in_h + sy.i0) * in_w * c;
        const float* r1 = in + (int64_t{b} * in_h + sy.i1) * in_w * c;
        float* px = out + ((int64_t{b} * out_h + y) * out_w + xo) * c;
        for (int k = 0; k < c; ++k) {
          const float top = r0[sx.i0 * c + k] * (1.0f - sx.f) + r0[sx.i1 * c + k] * sx.f;
          const float bottom = r1[sx.i0 * c + k] * (1.0f - sx.f) + r1[sx.i1 * c + k] * sx.f;
          px[k] = top * (1.0f - sy.f) + bottom * sy.f;
        }
      }
    }
  }
  return true;
}

}  // namespace

void RegisterResize(KernelTable& table) { table.Add(b::kResizeBilinear, {PrepareResize, EvalResize}); }

}  // namespace corvane::tflite
