/*
 * Runs Convolution on channels-last input [N, spatial..., C] with weights [O, spatial...,
 * C/groups] as matrix products. For each output position, gather_patches builds a row of kernel
 * positions by group channels, and cblas_sgemm multiplies those rows by the group's weight rows
 * transposed. All the math is in float: operands are widened, and store_floats narrows the result.
 * eval splits work across the pool by output channels when they outnumber output rows, and by rows
 * otherwise.
 */
#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/blas_tasks.h"
#include "cpu/dense_elements.h"
#include "cpu/half_blocks.h"

namespace mlx::core {

namespace {

// Per axis, the dilated input span (n-1)*dilation+1 plus both paddings, minus the dilated kernel
// span, over the stride, plus one. For example, input 5, kernel 3, stride 2 gives (5-3)/2+1 = 2. A
// negative span gives 0.
Shape conv_output_spatial(const Shape& in, const Shape& w, const ConvParams& p) {
  size_t d = in.size() - 2;
  Shape out;
  for (size_t i = 0; i < d; ++i) {
    int64_t in_dilated = static_cast<int64_t>(in[i + 1] - 1) * p.input_dilation[i] + 1;
    int64_t k_dilated = static_cast<int64_t>(w[i + 1] - 1) * p.kernel_dilation[i] + 1;
    int64_t span = in_dilated + p.padding_lo[i] + p.padding_hi[i] - k_dilated;
    out.push_back(span < 0 ? 0 : static_cast<int>(span / p.strides[i] + 1));
  }
  return out;
}

void check_params(const array& in, const array& w, const ConvParams& p) {
  // Guarded so that a rank below 2 cannot wrap size_t before the rank check fails.
  size_t d = in.ndim() < 2 ? 0 : in.ndim() - 2;
  if (in.ndim() < 3 || w.ndim() != in.ndim() || p.strides.size() != d || p.padding_lo.size() != d ||
      p.padding_hi.size() != d || p.kernel_dilation.size() != d || p.input_dilation.size() != d) {
    fail("Convolution", "Parameters do not match the operands.");
  }
  for (size_t i = 0; i < d; ++i) {
    if (p.strides[i] < 1 || p.kernel_dilation[i] < 1 || p.input_dilation[i] < 1 || p.padding_lo[i] < 0 ||
        p.padding_hi[i] < 0) {
      fail("Convolution", "Strides and dilations must be positive and padding not negative.");
    }
  }
  // Each group reads C/groups channels and writes O/groups outputs, so both must divide evenly.
  // For example, C=6 with groups=3 needs weights whose last axis is 2.
  int c = in.shape().back(), o = w.shape(0);
  if (p.groups < 1 || c % p.groups != 0 || o % p.groups != 0 || w.shape().back() != c / p.groups) {
    fail("Convolution", "Channels do not match the groups.");
  }
}

// The patches of output rows [first, first + rows) of all batches, group
// g: a row of kernel positions by the group's channels each, zero where a
// position falls outside the input. `scratch` holds 2 * spatial axes.
void gather_patches(const float* x, size_t first, size_t rows, int g, const Shape& in_sp, const Shape& k_sp,
                    const Shape& out_sp, int C, int Cg, const ConvParams& p, float* patches, int64_t* scratch) {
  const size_t d = in_sp.size();
  const size_t k_total = element_count(k_sp), out_total = element_count(out_sp), in_total = element_count(in_sp);
  const size_t kc = k_total * Cg;
  int64_t* opos = scratch;
  int64_t* kpos = scratch + d;
  // Zeroed first, so positions outside the input need no store.
  std::fill(patches, patches + rows * kc, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    // Rows are flat over batch, then output position; the remainder is unravelled into opos with
    // the last axis fastest.
    const size_t n = (first + r) / out_total;
    size_t flat = (first + r) % out_total;
    for (int i = static_cast<int>(d) - 1; i >= 0; --i) {
      opos[i] = flat % out_sp[i];
      flat /= out_sp[i];
    }
    for (size_t kp = 0; kp < k_total; ++kp) {
      size_t kf = kp;
      for (int i = static_cast<int>(d) - 1; i >= 0; --i) {
        kpos[i] = kf % k_sp[i];
        kf /= k_sp[i];
      }
      int64_t in_flat = 0;
      bool inside = true;
      for (size_t i = 0; i < d && inside; ++i) {
        // flip reads kernel positions in reverse.
        int64_t kk = p.flip ? k_sp[i] - 1 - kpos[i] : kpos[i];
        // q is the position in the dilated, padded input. It names a real element only if it is
        // non-negative and a multiple of input_dilation; with dilation 2, q=3 falls between
        // elements and stays zero.
        int64_t q = opos[i] * p.strides[i] - p.padding_lo[i] + kk * p.kernel_dilation[i];
        if (q < 0 || q % p.input_dilation[i] != 0) {
          inside = false;
          break;
        }
        int64_t src = q / p.input_dilation[i];
        if (src >= in_sp[i]) {
          inside = false;
          break;
        }
        in_flat = in_flat * in_sp[i] + src;
      }
      if (inside) {
        // Channels-last, so the group's Cg channels are contiguous and one memcpy copies them.
        const float* src = x + (n * in_total + static_cast<size_t>(in_flat)) * C + g * Cg;
        std::memcpy(patches + r * kc + kp * Cg, src, sizeof(float) * Cg);
      }
    }
  }
}

// Elements [first, first + count) of x in float.
void widen_elements(const array& x, size_t first, size_t count, float* to) {
  // double has no widen overload, so it is cast element by element; the other float types go
  // through widen.
  dispatch_float(x.dtype(), "Convolution", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* from = x.data<T>() + first;
    if constexpr (std::is_same_v<T, double>) {
      for (size_t i = 0; i < count; ++i) {
        to[i] = static_cast<float>(from[i]);
      }
    } else {
      widen(from, to, count);
    }
  });
}

}  // namespace

StateFields Convolution::state() const {
  return {p_.strides, p_.padding_lo, p_.padding_hi, p_.kernel_dilation, p_.input_dilation, int32_t{p_.groups}, p_.flip};
}

std::vector<Shape> Convolution::output_shapes(const std::vector<array>& inputs) const {
  check_params(inputs[0], inputs[1], p_);
  Shape s{inputs[0].shape(0)};
  Shape sp = conv_output_spatial(inputs[0].shape(), inputs[1].shape(), p_);
  s.insert(s.end(), sp.begin(), sp.end());
  s.push_back(inputs[1].shape(0));
  return {s};
}

void Convolution::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  const array& w = inputs.at(1);
  array& out = outputs[0];
  check_params(in, w, p_);
  // Products run in float whatever the dtype, so operands and output must share one floating
  // dtype.
  if (in.dtype() != w.dtype() || out.dtype() != in.dtype() || !is_floating_point(in.dtype())) {
    fail("Convolution", "Operands must be floating point of one dtype.");
  }
  if (output_shapes(inputs)[0] != out.shape()) {
    fail("Convolution", "Output shape does not match the parameters.");
  }
  size_t d = in.ndim() - 2;
  int N = in.shape(0), C = in.shape().back(), O = w.shape(0), G = p_.groups;
  int Cg = C / G, Og = O / G;
  Shape in_sp(in.shape().begin() + 1, in.shape().end() - 1);
  Shape k_sp(w.shape().begin() + 1, w.shape().end() - 1);
  Shape out_sp(out.shape().begin() + 1, out.shape().end() - 1);
  size_t out_total = element_count(out_sp), kc = element_count(k_sp) * Cg;

  std::vector<float> x = to_floats(in, name());
  std::vector<float> y(out.size(), 0.0f);
  // An empty kernel, output or batch leaves the zero-filled result without running any product.
  if (kc == 0 || out_total == 0 || N == 0) {
    store_floats(out, y.data(), name());
    return;
  }
  const size_t rows_total = static_cast<size_t>(N) * out_total;
  // 2^22 floats (16 MiB) caps the patch storage on both paths.
  constexpr size_t kMostPatchFloats = size_t{1} << 22;
  // Fewer output rows than channels (a short stretch of audio, say): the
  // patches, gathered once, are the smaller operand, so the output
  // channels split across the pool and each task widens and packs only
  // its own weights. Every sum runs as it would on one thread.
  if (rows_total < static_cast<size_t>(O) && rows_total * kc * G <= kMostPatchFloats) {
    // Laid out group by group: group g's rows start at g * rows_total * kc.
    std::vector<float> patches(rows_total * kc * G);
    std::vector<int64_t> positions(2 * d);
    for (int g = 0; g < G; ++g) {
      gather_patches(x.data(), 0, rows_total, g, in_sp, k_sp, out_sp, C, Cg, p_, patches.data() + g * rows_total * kc,
                     positions.data());
    }
    // About ten microseconds of products a task: only its share of the
    // weights is packed, so small tasks pay.
    constexpr size_t kLeastTaskCost = size_t{1} << 18;
    // For example, 100 rows, kc 576 and O 512 give 100*576*512/2^18 = 112 tasks before the clamp
    // to the pool size and to Og.
    const size_t tasks = std::clamp<size_t>(rows_total * kc * O / kLeastTaskCost, 1,
                                            std::min<size_t>(ThreadPool::shared().threads(), Og));
    // One buffer for all weights. Each task widens only its own output channels' rows into it, so
    // the slices the tasks write never overlap.
    const std::shared_ptr<detail::Buffer> weights = detail::allocate_buffer(sizeof(float) * w.size());
    split_blas_blocks(static_cast<size_t>(Og), tasks, [&](size_t, size_t c0, size_t c1) {
      for (int g = 0; g < G; ++g) {
        // Weight rows run group by group, then channel, so group g's channels c0..c1 start at row
        // g*Og + c0.
        const size_t first = static_cast<size_t>(g) * Og + c0;
        float* wg = static_cast<float*>(weights->ptr) + first * kc;
        widen_elements(w, first * kc, (c1 - c0) * kc, wg);
        // Patches [rows_total, kc] times the transposed weight rows [c1-c0, kc] fill columns
        // first..first+(c1-c0) of y, whose row stride is O. beta 0 overwrites them.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows_total), static_cast<int>(c1 - c0),
                    static_cast<int>(kc), 1.0f, patches.data() + g * rows_total * kc, static_cast<int>(kc), wg,
                    static_cast<int>(kc), 0.0f, y.data() + first, O);
      }
    });
    store_floats(out, y.data(), name());
    return;
  }
  std::vector<float> wf = to_floats(w, name());
  // The output rows of all batches split across the pool; each task
  // gathers its patches a block of rows at a time, about 16 MiB of them
  // over all tasks however large the kernel.
  const size_t tasks = std::min(blas_block_tasks(rows_total, kc * O), std::max<size_t>(1, kMostPatchFloats / kc));
  // For example, kc 576 and 8 tasks give 4194304/4608 = 910 rows a block; the block is clamped to
  // at most 1024.
  const size_t chunk = std::clamp<size_t>(kMostPatchFloats / (kc * tasks), 1, 1024);
  // From the buffer cache: fresh pages for every call would cost more
  // than the gathering.
  const std::shared_ptr<detail::Buffer> scratch = detail::allocate_buffer(sizeof(float) * tasks * chunk * kc);
  // Each task has its own 2*d position scratch, so gathering shares nothing.
  std::vector<int64_t> positions(tasks * 2 * d);
  split_blas_blocks(rows_total, tasks, [&](size_t t, size_t r0, size_t r1) {
    // Each task reuses its own chunk*kc slice and regathers for every group, because patches
    // depend on g.
    float* patches = static_cast<float*>(scratch->ptr) + t * chunk * kc;
    for (size_t first = r0; first < r1; first += chunk) {
      const size_t rows = std::min(chunk, r1 - first);
      for (int g = 0; g < G; ++g) {
        gather_patches(x.data(), first, rows, g, in_sp, k_sp, out_sp, C, Cg, p_, patches, &positions[t * 2 * d]);
        // Group g's channels of output row `first` start at first*O + g*Og. beta 0 overwrites
        // them, so no earlier sum is needed.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), Og, static_cast<int>(kc), 1.0f,
                    patches, static_cast<int>(kc), wf.data() + static_cast<size_t>(g) * Og * kc, static_cast<int>(kc),
                    0.0f, y.data() + first * O + g * Og, O);
      }
    }
  });
  // Narrows the float result to the output dtype once all tasks are done.
  store_floats(out, y.data(), name());
}

}  // namespace mlx::core
