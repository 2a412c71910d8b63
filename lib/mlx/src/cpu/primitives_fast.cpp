/*
 * Evaluates the CPU versions of RMSNorm, LayerNorm, RoPE and scaled dot-product attention. Each
 * widens its operands to float32 vectors and computes in float, rounding chosen intermediates to
 * the output's half precision with round_to. It writes results back with store_floats. Attention
 * without sinks, a logsumexp output, or a mask combined with causal masking evaluates the graph
 * from fast::scaled_dot_product_attention and shares its buffer; the other cases run a direct
 * softmax loop. Unimplemented throws when evaluated.
 */
#include <cmath>
#include <limits>
#include <optional>

#include "mlx/fast.h"
#include "mlx/ops.h"

#include "core/dispatch.h"
#include "core/evaluation.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "cpu/dense_elements.h"

namespace mlx::core {

namespace {

// Rounds v to float16 or bfloat16 precision and returns it as float; any other dtype passes
// through unchanged.
float round_to(Dtype t, float v) {
  if (t == float16) {
    return float16_t(v);
  }
  if (t == bfloat16) {
    return bfloat16_t(v);
  }
  return v;
}

// A parameter vector given as a scalar or one value per feature.
float per_feature(const std::vector<float>& v, size_t i) { return v.size() == 1 ? v[0] : v[i]; }

// A parameter passes with 1 element or exactly d elements.
void check_features(const array& p, size_t d, const char* name) {
  if (p.size() != 1 && p.size() != d) {
    fail(name, "Weight and bias must be scalars or have one value per feature.");
  }
}

// A normalization along the last axis, checked and read as float32: the
// operand, its per-feature parameters in the order given, and room for
// the result.
struct NormRows {
  // The operand as floats and the result, both x.size() long and row-major.
  std::vector<float> x, y;
  // The converted parameters, in the order passed to open_norm.
  std::vector<std::vector<float>> params;
  // d is the last axis length and rows is x.size() / d.
  size_t d = 0, rows = 0;
  float inv_n = 0.0f;  // 1 / d
};

// Validates the shape and every parameter's count before converting anything, then sizes y to
// match x.
NormRows open_norm(const array& x, const array& out, std::initializer_list<const array*> params, const char* name) {
  if (x.ndim() == 0 || out.shape() != x.shape()) {
    fail(name, "Output does not match the operand.");
  }
  NormRows n;
  n.d = x.shape().back();
  for (const array* p : params) {
    check_features(*p, n.d, name);
  }
  n.x = to_floats(x, name);
  for (const array* p : params) {
    n.params.push_back(to_floats(*p, name));
  }
  n.y.resize(x.size());
  // A zero-length last axis gives no rows, so the division by d is skipped and inv_n goes unused.
  n.rows = n.d == 0 ? 0 : x.size() / n.d;
  n.inv_n = 1.0f / static_cast<float>(n.d);
  return n;
}

}  // namespace

// Per row, scale = 1 / sqrt(mean of squares + eps). Row [3, 4] with eps 0 gives a mean square of
// 12.5 and a scale of about 0.283, so y is about [0.849 w0, 1.131 w1].
void RMSNorm::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& x = inputs.at(0);
  const array& w = inputs.at(1);
  array& out = outputs[0];
  NormRows n = open_norm(x, out, {&w}, name());
  const std::vector<float>& wv = n.params[0];
  for (size_t r = 0; r < n.rows; ++r) {
    const float* xr = n.x.data() + r * n.d;
    float sum = 0.0f;
    for (size_t i = 0; i < n.d; ++i) {
      sum += xr[i] * xr[i];
    }
    float scale = 1.0f / std::sqrt(sum * n.inv_n + eps_);
    for (size_t i = 0; i < n.d; ++i) {
      // The normalized value is rounded to the output dtype before the weight multiplies it.
      n.y[r * n.d + i] = round_to(out.dtype(), scale * xr[i]) * per_feature(wv, i);
    }
  }
  store_floats(out, n.y.data(), name());
}

// Two passes per row, the mean first and then the variance around it, with the weight and bias
// applied after normalizing.
void LayerNorm::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& x = inputs.at(0);
  const array& w = inputs.at(1);
  const array& b = inputs.at(2);
  array& out = outputs[0];
  NormRows n = open_norm(x, out, {&w, &b}, name());
  const std::vector<float>& wv = n.params[0];
  const std::vector<float>& bv = n.params[1];
  for (size_t r = 0; r < n.rows; ++r) {
    const float* xr = n.x.data() + r * n.d;
    float sum = 0.0f;
    for (size_t i = 0; i < n.d; ++i) {
      sum += xr[i];
    }
    // Row [1, 3] gives mean 2 and variance 1, so with a small eps the normalized values are about
    // -1 and 1.
    float mean = sum * n.inv_n;
    float var = 0.0f;
    for (size_t i = 0; i < n.d; ++i) {
      float c = xr[i] - mean;
      var += c * c;
    }
    float scale = 1.0f / std::sqrt(var * n.inv_n + eps_);
    for (size_t i = 0; i < n.d; ++i) {
      float v = round_to(out.dtype(), (xr[i] - mean) * scale);
      // The product with the weight is rounded before the bias is added.
      n.y[r * n.d + i] = round_to(out.dtype(), v * per_feature(wv, i)) + per_feature(bv, i);
    }
  }
  store_floats(out, n.y.data(), name());
}

// Rotates feature pairs by an angle that grows with the position. Features past dims are copied
// unchanged.
void RoPE::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& x = inputs.at(0);
  const array& offset = inputs.at(1);
  array& out = outputs[0];
  if (x.ndim() < 3 || out.shape() != x.shape() || out.dtype() != x.dtype()) {
    fail(name(), "Expected an operand of rank 3 or more.");
  }
  // B is the first axis, T the second-to-last and D the last; middle counts the axes between. For
  // shape (2, 8, 16, 64), middle is 8.
  size_t B = x.shape(0), T = x.shape(-2), D = x.shape(-1);
  size_t middle = x.size() / std::max<size_t>(B * T * D, 1);
  if (dims_ < 2 || static_cast<size_t>(dims_) > D || dims_ % 2 != 0) {
    fail(name(), "dims must be even and at most the feature size.");
  }
  if (offset.size() != 1 && offset.size() != B) {
    fail(name(), "Offset must be a scalar or one value per batch row.");
  }
  std::vector<int64_t> offsets(offset.size());
  // Offsets from any real dtype become int64 positions, either one value shared by all rows or one
  // per batch row.
  dispatch_real(offset.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (size_t i = 0; i < offsets.size(); ++i) {
      offsets[i] = static_cast<int64_t>(compute_t<T>(offset.data<T>()[i]));
    }
  });
  size_t half = dims_ / 2;
  std::vector<float> inv_freq(half);
  if (inputs.size() > 2) {
    std::vector<float> freqs = to_floats(inputs[2], name());
    if (freqs.size() != half) {
      fail(name(), "freqs must have dims / 2 values.");
    }
    for (size_t i = 0; i < half; ++i) {
      // Given frequencies are used as their reciprocals.
      inv_freq[i] = 1.0f / freqs[i];
    }
  } else {
    // Without frequencies, inv_freq[i] = base^(-i/half). With base 10000 and half 32, inv_freq[16]
    // = 10000^-0.5 = 0.01.
    float c = static_cast<float>(std::log(static_cast<double>(base_)) / static_cast<double>(half));
    for (size_t i = 0; i < half; ++i) {
      inv_freq[i] = std::exp(-static_cast<float>(i) * c);
    }
  }
  std::vector<float> xv = to_floats(x, name());
  // y starts as a copy of x, so features beyond dims keep their input values.
  std::vector<float> y(xv);
  Dtype t = x.dtype();
  // The angles depend on the position alone: made once for every head.
  std::vector<float> cosines(half), sines(half);
  for (size_t b = 0; b < B; ++b) {
    int64_t off = offsets.size() == 1 ? offsets[0] : offsets[b];
    for (size_t p = 0; p < T; ++p) {
      // Position p plus the row's offset, scaled by scale_.
      float pos = (static_cast<float>(p) + static_cast<float>(off)) * scale_;
      for (size_t i = 0; i < half; ++i) {
        float theta = pos * inv_freq[i];
        cosines[i] = round_to(t, std::cos(theta));
        float s = round_to(t, std::sin(theta));
        // The inverse rotation negates the sine.
        sines[i] = forward_ ? s : -s;
      }
      for (size_t m = 0; m < middle; ++m) {
        size_t row = ((b * middle + m) * T + p) * D;
        for (size_t i = 0; i < half; ++i) {
          float c = cosines[i], s = sines[i];
          // Traditional layout pairs adjacent features 2i and 2i+1; otherwise feature i pairs with
          // i + half.
          size_t i1 = traditional_ ? row + 2 * i : row + i;
          size_t i2 = traditional_ ? row + 2 * i + 1 : row + i + half;
          float x1 = xv[i1], x2 = xv[i2];
          // A 2-D rotation by theta in which each product and each sum is rounded to the dtype.
          y[i1] = round_to(t, round_to(t, x1 * c) - round_to(t, x2 * s));
          y[i2] = round_to(t, round_to(t, x1 * s) + round_to(t, x2 * c));
        }
      }
    }
  }
  store_floats(out, y.data(), name());
}

void ScaledDotProductAttention::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& q = inputs.at(0);
  const array& k = inputs.at(1);
  const array& v = inputs.at(2);
  array& out = outputs[0];
  size_t extra = inputs.size() - 3;
  // After q, k and v come an optional mask and then, last, the sinks. A mask exists when there are
  // more extra inputs than the sink accounts for.
  bool has_mask = extra > (has_sinks_ ? 1u : 0u);
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    fail(name(), "Expected 4-d queries, keys and values.");
  }
  size_t B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  size_t Hkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  // Query heads must be a multiple of the key/value heads; each group of Hq / Hkv query heads
  // shares one key/value head.
  if (k.shape(0) != static_cast<int>(B) || v.shape(0) != static_cast<int>(B) || k.shape(3) != static_cast<int>(D) ||
      v.shape(1) != static_cast<int>(Hkv) || v.shape(2) != static_cast<int>(Lk) || Hkv == 0 || Hq % Hkv != 0 ||
      out.shape() != Shape{static_cast<int>(B), static_cast<int>(Hq), static_cast<int>(Lq), static_cast<int>(Dv)}) {
    fail(name(), "Queries, keys and values do not match.");
  }
  if (has_mask && inputs[3].size() != B * Hq * Lq * Lk) {
    fail(name(), "The mask must be broadcast to (B, heads, queries, keys).");
  }
  if (!has_sinks_ && !output_logsumexp_ && !(has_mask && do_causal_)) {
    // The graph MLX falls back to on a CPU, run on the same kernels as
    // any other: the node gives what the call would have given here.
    std::optional<array> mask;
    if (has_mask) {
      mask =
          reshape(inputs[3], {static_cast<int>(B), static_cast<int>(Hq), static_cast<int>(Lq), static_cast<int>(Lk)});
    }
    array result =
        astype(fast::scaled_dot_product_attention(q, k, v, scale_, do_causal_ ? "causal" : "", mask), out.dtype());
    // The graph is computed now and made row-contiguous, so out can share its buffer directly.
    compute_within_evaluation({result});
    result.make_row_contiguous();
    share_buffer(result, out);
    return;
  }
  // Sinks, a logsumexp output (taken only for gradients) and a mask
  // together with causal masking, which that graph does not take.
  std::vector<float> qv = to_floats(q, name()), kv = to_floats(k, name()), vv = to_floats(v, name());
  std::vector<float> mask_add;
  std::vector<bool> mask_keep;
  if (has_mask) {
    const array& m = inputs[3];
    // A bool mask keeps or drops scores; any other dtype is added to them.
    if (m.dtype() == bool_) {
      mask_keep.assign(m.data<bool>(), m.data<bool>() + m.size());
    } else {
      mask_add = to_floats(m, name());
    }
  }
  std::vector<float> sinks;
  if (has_sinks_) {
    sinks = to_floats(inputs.back(), name());
    if (sinks.size() != Hq) {
      fail(name(), "Expected one sink per head.");
    }
  }
  // Masked scores get the lowest finite float rather than -inf. Without sinks, a fully masked row
  // then has every exp(s - mx) equal to 1 and gives uniform weights.
  float lowest = std::numeric_limits<float>::lowest();
  size_t group = Hq / Hkv;
  std::vector<float> y(B * Hq * Lq * Dv), lse(B * Hq * Lq), scores(Lk);
  for (size_t b = 0; b < B; ++b) {
    for (size_t h = 0; h < Hq; ++h) {
      // With Hq = 8 and Hkv = 2, group is 4, so heads 0-3 read key/value head 0.
      size_t hk = h / group;
      for (size_t i = 0; i < Lq; ++i) {
        const float* qr = qv.data() + ((b * Hq + h) * Lq + i) * D;
        // The max starts at the sink's logit, so the sink counts as one more key.
        float mx = has_sinks_ ? sinks[h] : -std::numeric_limits<float>::infinity();
        for (size_t j = 0; j < Lk; ++j) {
          const float* kr = kv.data() + ((b * Hkv + hk) * Lk + j) * D;
          float s = 0.0f;
          for (size_t e = 0; e < D; ++e) {
            // The scale is applied to each query element before the product.
            s += (scale_ * qr[e]) * kr[e];
          }
          size_t mi = ((b * Hq + h) * Lq + i) * Lk + j;
          if (!mask_keep.empty() && !mask_keep[mi]) {
            s = lowest;
          } else if (!mask_add.empty()) {
            s += mask_add[mi];
          }
          // Causal masking is aligned to the last key: query i sees keys j <= i + Lk - Lq. With Lq
          // = 2 and Lk = 5, query 0 sees keys 0-3 and query 1 sees all five.
          if (do_causal_ &&
              static_cast<int64_t>(j) > static_cast<int64_t>(i) + static_cast<int64_t>(Lk) - static_cast<int64_t>(Lq)) {
            s = lowest;
          }
          scores[j] = s;
          mx = std::max(mx, s);
        }
        // The sink adds exp(sink - mx) to the denominator but no value row.
        float sum = has_sinks_ ? std::exp(sinks[h] - mx) : 0.0f;
        for (size_t j = 0; j < Lk; ++j) {
          scores[j] = std::exp(scores[j] - mx);
          sum += scores[j];
        }
        float inv = 1.0f / sum;
        // logsumexp = mx + log(sum), which is the log of the sum of exp over the scores and the
        // sink.
        lse[(b * Hq + h) * Lq + i] = mx + std::log(sum);
        float* yr = y.data() + ((b * Hq + h) * Lq + i) * Dv;
        for (size_t j = 0; j < Lk; ++j) {
          // Each probability is rounded to the output dtype before it weights the value rows.
          float p = round_to(out.dtype(), scores[j] * inv);
          const float* vr = vv.data() + ((b * Hkv + hk) * Lk + j) * Dv;
          for (size_t e = 0; e < Dv; ++e) {
            // y starts zeroed, so the weighted values accumulate into it.
            yr[e] += p * vr[e];
          }
        }
      }
    }
  }
  store_floats(out, y.data(), name());
  // A second output, when present, receives the per-query logsumexp values.
  if (outputs.size() > 1) {
    if (outputs[1].size() != lse.size()) {
      fail(name(), "The logsumexp output does not match.");
    }
    store_floats(outputs[1], lse.data(), name());
  }
}

// Throws for any evaluation, with name_ in the message.
void Unimplemented::eval(const std::vector<array>&, std::vector<array>&) {
  throw std::runtime_error("[" + name_ + "] This primitive cannot be evaluated on the CPU by this library.");
}

}  // namespace mlx::core
