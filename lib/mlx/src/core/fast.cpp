// The fused operations, recorded as the graphs of ordinary primitives that
// MLX's CPU backend records for them.

#include "mlx/fast.h"

#include <cmath>
#include <limits>

#include "core/fail.h"
#include "core/ops_common.h"
#include "mlx/ops.h"

namespace mlx::core::fast {

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s) {
  if (x.ndim() == 0) {
    fail("rms_norm", "Input must have at least 1 dimension but got input with 0 dimensions.");
  }
  // With a weight, the output type is the promotion of both types, e.g. a float16 x with a float32
  // weight gives float32.
  Dtype out_type = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
  if (!is_floating_point(out_type)) {
    fail("rms_norm", "Received unsupported type " + dtype_to_string(out_type) + ".");
  }
  // The normalization runs in float32 whatever the input type, and the result is cast to out_type
  // only at the end.
  array xs = astype(x, float32, s);
  // The mean is the sum times 1/n, where n is the last axis length; the sum keeps that axis so the
  // result broadcasts back over x.
  float inv_n = 1.0f / static_cast<float>(x.shape(-1));
  array ms = multiply(sum(square(xs, s), -1, true, s), array(inv_n), s);
  array r = rsqrt(add(ms, array(eps), s), s);
  array y = astype(multiply(xs, r, s), out_type, s);
  if (weight) {
    y = multiply(y, astype(*weight, out_type, s), s);
  }
  return y;
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s) {
  if (x.ndim() == 0) {
    fail("layer_norm", "Input must have at least 1 dimension but got input with 0 dimensions.");
  }
  Dtype out_type = x.dtype();
  if (weight) {
    out_type = promote_types(out_type, weight->dtype());
  }
  if (bias) {
    out_type = promote_types(out_type, bias->dtype());
  }
  array xs = astype(x, float32, s);
  float inv_n = 1.0f / static_cast<float>(x.shape(-1));
  array mu = multiply(sum(xs, -1, true, s), array(inv_n), s);
  // Centering comes first, so the variance is the mean of the squared deviations.
  array xc = subtract(xs, mu, s);
  array v = multiply(sum(square(xc, s), -1, true, s), array(inv_n), s);
  array y = astype(multiply(xc, rsqrt(add(v, array(eps), s), s), s), out_type, s);
  if (weight) {
    y = multiply(y, astype(*weight, out_type, s), s);
  }
  if (bias) {
    y = add(y, astype(*bias, out_type, s), s);
  }
  return y;
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
  if (x.ndim() < 3) {
    fail("rope",
         "Input must have at least 3 dimensions but got input with " + std::to_string(x.ndim()) + " dimensions.");
  }
  if (dims % 2 != 0 || dims > x.shape(-1)) {
    fail("rope", "dims must be even and at most the last dimension of the input.");
  }
  if (base.has_value() == freqs.has_value()) {
    fail("rope", "Exactly one of base or freqs must be provided.");
  }
  Shape shape = x.shape();
  array xr = x;
  // Brings the input to four axes (B, H, T, D): a 3-D input gains a head axis of 1, and the axes
  // between the first and the last two are flattened into one. The final reshape restores the
  // original shape.
  if (x.ndim() == 3) {
    xr = expand_dims(x, 1, s);
  } else if (x.ndim() > 4) {
    xr = flatten(x, 1, static_cast<int>(x.ndim()) - 3, s);
  }
  int T = xr.shape(2);
  int half = dims / 2;
  Dtype t = x.dtype();
  array off = astype(offset, float32, s);
  // A vector of per-row offsets becomes (B, 1) so that it adds to arange(T) as (B, T); a scalar
  // offset broadcasts over (T).
  if (off.ndim() == 1) {
    off = reshape(off, {off.shape(0), 1}, s);  // one offset per batch row
  }
  array positions = multiply(add(arange(0.0, static_cast<double>(T), float32, s), off, s), array(scale), s);
  // Without freqs, pair i turns at base^(-i/half), computed as exp(-i*log(base)/half); e.g. base
  // 10000 and dims 4 (half 2) give 1 and 0.01. With freqs, each given value is used as 1/freq.
  array inv_freqs = freqs ? reciprocal(astype(*freqs, float32, s), s)
                          : exp(multiply(arange(0.0, -static_cast<double>(half), -1.0, float32, s),
                                         array(static_cast<float>(std::log(static_cast<double>(*base)) / half)), s),
                                s);
  array theta = multiply(expand_dims(positions, -1, s), inv_freqs, s);
  // Per-row offsets give theta as (B, T, half), and the added head axis lets it broadcast over H;
  // a scalar offset gives (T, half), which already broadcasts.
  if (theta.ndim() == 3) {
    theta = expand_dims(theta, 1, s);  // (B, 1, T, half)
  }
  array c = astype(cos(theta, s), t, s);
  array sn = astype(sin(theta, s), t, s);
  Shape start(4, 0), stop = xr.shape(), strides(4, 1);
  array out = xr;
  // Here element i of the rotated part is paired with element i+half, and dimensions past dims are
  // copied unchanged.
  if (!traditional) {
    stop[3] = half;
    array x1 = slice(xr, start, stop, s);
    start[3] = half;
    stop[3] = dims;
    array x2 = slice(xr, start, stop, s);
    // Each pair (x1, x2) is rotated by theta: x1 cos - x2 sin and x1 sin + x2 cos.
    array r1 = subtract(multiply(x1, c, s), multiply(x2, sn, s), s);
    array r2 = add(multiply(x1, sn, s), multiply(x2, c, s), s);
    std::vector<array> parts{r1, r2};
    if (dims < xr.shape(3)) {
      start[3] = dims;
      stop[3] = xr.shape(3);
      parts.push_back(slice(xr, start, stop, s));
    }
    out = concatenate(parts, 3, s);
  } else {
    // Traditional pairs are adjacent elements: the even and odd positions below dims, read with
    // stride 2 from 0 and from 1.
    strides[3] = 2;
    stop[3] = dims;
    array x1 = slice(xr, start, stop, strides, s);
    start[3] = 1;
    array x2 = slice(xr, start, stop, strides, s);
    array r1 = subtract(multiply(x1, c, s), multiply(x2, sn, s), s);
    array r2 = add(multiply(x1, sn, s), multiply(x2, c, s), s);
    Shape inter = r1.shape();
    inter.back() = dims;
    // Stacking on a new last axis and reshaping to dims interleaves the results back as r1[0],
    // r2[0], r1[1], and so on.
    array rot = reshape(stack({r1, r2}, -1, s), inter, s);
    if (dims < xr.shape(3)) {
      Shape st(4, 0), en = xr.shape();
      st[3] = dims;
      out = concatenate({rot, slice(xr, st, en, s)}, 3, s);
    } else {
      out = rot;
    }
  }
  return reshape(out, shape, s);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
  return rope(x, dims, traditional, base, scale, array(offset, int32), freqs, s);
}

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode, std::optional<array> mask_arr,
                                   const std::optional<array>& sinks, StreamOrDevice s) {
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) {
    fail("scaled_dot_product_attention", "queries, keys and values must be 4D.");
  }
  if (!mask_mode.empty() && mask_mode != "causal" && mask_mode != "array") {
    fail("scaled_dot_product_attention", "Invalid mask_mode " + mask_mode + ".");
  }
  Dtype t = queries.dtype();
  int B = queries.shape(0), Hq = queries.shape(1), Lq = queries.shape(2), D = queries.shape(3);
  int Hkv = keys.shape(1), Lk = keys.shape(2);
  // Hkv == 0 is tested first so the modulo never divides by zero.
  if (Hkv == 0 || Hq % Hkv != 0) {
    fail("scaled_dot_product_attention", "The number of query heads must be a multiple of the key heads.");
  }
  // The scale is applied to the queries before the product, in the query dtype.
  array q = multiply(array(scale, t), queries, s);
  array k = keys, v = values;
  int groups = Hq / Hkv;
  // Grouped heads: queries are split into (B, Hkv, groups, Lq, D), and keys and values gain a
  // size-1 group axis, so each key head broadcasts over its group of query heads.
  if (groups > 1) {
    q = reshape(q, {B, Hkv, groups, Lq, D}, s);
    k = expand_dims(k, 2, s);
    v = expand_dims(v, 2, s);
  }
  array scores = matmul(q, swapaxes(k, -1, -2, s), s);
  if (mask_mode == "causal") {
    // Queries are aligned to the end of the keys: query i sits at key position Lk-Lq+i and keeps
    // the keys at or before it, e.g. with Lq 2 and Lk 5 the rows see keys 0 to 3 and 0 to 4.
    array qi = expand_dims(arange(Lk - Lq, Lk, s), -1, s);
    array kj = arange(0, Lk, s);
    array keep = greater_equal(qi, kj, s);
    // Masked scores become the lowest finite float in the scores' dtype, not negative infinity.
    scores = where(keep, scores, array(std::numeric_limits<float>::lowest(), scores.dtype()), s);
  } else if (mask_arr) {
    array m = *mask_arr;
    // A 4-D mask is broadcast to Hq heads and then split like the queries, so that it lines up
    // with the 5-D scores.
    if (groups > 1 && m.ndim() == 4) {
      m = reshape(broadcast_to(m, {m.shape(0), Hq, m.shape(2), m.shape(3)}, s),
                  {m.shape(0), Hkv, groups, m.shape(2), m.shape(3)}, s);
    }
    // A bool mask selects which scores to keep; a mask of any other dtype is added to the scores
    // as a bias.
    if (m.dtype() == bool_) {
      scores = where(m, scores, array(std::numeric_limits<float>::lowest(), scores.dtype()), s);
    } else {
      scores = add(scores, m, s);
    }
  }
  if (sinks) {
    fail("scaled_dot_product_attention", "Attention sinks are not supported.");
  }
  array p = softmax(scores, -1, true, s);
  array out = matmul(p, v, s);
  if (groups > 1) {
    // Merging the group axis back restores Hq heads, and the last axis takes the value width,
    // which may differ from D.
    out = reshape(out, {B, Hq, Lq, values.shape(3)}, s);
  }
  return out;
}

}  // namespace mlx::core::fast
