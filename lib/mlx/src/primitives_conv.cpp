/*
 * Runs N-dimensional convolution on the CPU for channels-last operands: input (N, spatial..., C),
 * weights (O, kernel spatial..., C/groups), output (N, output spatial..., O). The output positions
 * of each batch item are taken in blocks. For each group, the matching input values are gathered
 * into a patch matrix with one row per output position, and one sgemm against that group's weights
 * fills the block's output columns. All arithmetic is done in float32, and the result is rounded
 * to the operand dtype at the end.
 */
#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "dispatch.h"
#include "fail.h"
#include "kernels.h"
#include "primitives.h"

namespace mlx::core {

namespace {

// Output length along one spatial axis: input 5, kernel 3, stride 1, no dilation and padding 1 and
// 1 give a span of 5 + 2 - 3 = 4, so 4 / 1 + 1 = 5 positions. A kernel larger than the padded
// input gives 0.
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

// Requires at least one spatial axis, one parameter per spatial axis, and channel counts divisible
// by groups, with weights that hold C / groups input channels.
void check_params(const array& in, const array& w, const ConvParams& p) {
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
  int c = in.shape().back(), o = w.shape(0);
  if (p.groups < 1 || c % p.groups != 0 || o % p.groups != 0 || w.shape().back() != c / p.groups) {
    fail("Convolution", "Channels do not match the groups.");
  }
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
  size_t k_total = element_count(k_sp), out_total = element_count(out_sp), in_total = element_count(in_sp);
  // kc is the length of one patch row: every kernel position times the group's input channels.
  size_t kc = k_total * Cg;

  std::vector<float> x = to_floats(in, name()), wf = to_floats(w, name());
  std::vector<float> y(out.size(), 0.0f);
  // Patches are gathered a block of rows at a time, at most about 16 MiB
  // of them however large the kernel.
  const size_t chunk = kc == 0 ? 1024 : std::clamp<size_t>((size_t{1} << 22) / kc, 1, 1024);
  std::vector<float> patches;
  std::vector<int64_t> opos(d), kpos(d);
  // When kc is 0 there is nothing to sum, so y stays all zeros.
  for (int n = 0; n < N && kc > 0; ++n) {
    for (size_t first = 0; first < out_total; first += chunk) {
      size_t rows = std::min(chunk, out_total - first);
      for (int g = 0; g < G; ++g) {
        // The patches are reset for each group, so positions that fall in padding or between
        // dilated input samples stay zero.
        patches.assign(rows * kc, 0.0f);
        for (size_t r = 0; r < rows; ++r) {
          size_t flat = first + r;
          // Decodes the flat output index row-major into one coordinate per spatial axis; the
          // kernel index below is decoded the same way.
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
              // flip reverses the kernel along every spatial axis.
              int64_t kk = p_.flip ? k_sp[i] - 1 - kpos[i] : kpos[i];
              // q is the position in the dilated, padded input. It maps to a real sample only when
              // it is a non-negative multiple of input_dilation that falls below the input length;
              // dilation 2, for example, puts samples at q 0, 2 and 4.
              int64_t q = opos[i] * p_.strides[i] - p_.padding_lo[i] + kk * p_.kernel_dilation[i];
              if (q < 0 || q % p_.input_dilation[i] != 0) {
                inside = false;
                break;
              }
              int64_t src = q / p_.input_dilation[i];
              if (src >= in_sp[i]) {
                inside = false;
                break;
              }
              in_flat = in_flat * in_sp[i] + src;
            }
            if (!inside) {
              continue;
            }
            // Channels are innermost, so one memcpy moves the group's Cg channels at that input
            // position.
            const float* src = x.data() + (static_cast<size_t>(n) * in_total + in_flat) * C + g * Cg;
            std::memcpy(patches.data() + r * kc + kp * Cg, src, sizeof(float) * Cg);
          }
        }
        // Multiplies the patches (rows x kc) by the group's weights transposed (kc x Og). An ldc
        // of O with offset g * Og writes only this group's slice of each output row, and beta 0
        // overwrites that slice.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), Og, static_cast<int>(kc), 1.0f,
                    patches.data(), static_cast<int>(kc), wf.data() + static_cast<size_t>(g) * Og * kc,
                    static_cast<int>(kc), 0.0f, y.data() + (static_cast<size_t>(n) * out_total + first) * O + g * Og,
                    O);
      }
    }
  }
  store_floats(out, y.data(), name());
}

}  // namespace mlx::core
