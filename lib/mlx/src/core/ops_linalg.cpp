// Matrix products, convolutions and quantized products.

#include <numeric>

#include "core/fail.h"
#include "core/ops_common.h"

namespace mlx::core {

namespace {

// A temporary Convolution primitive is built only to ask it for its output shape, so conv shape
// rules stay in the primitive.
Shape conv_shape(const array& in, const array& w, const ConvParams& p) {
  return Convolution(p).output_shapes({in, w})[0];
}

}  // namespace

array matmul(const array& in_a, const array& in_b, StreamOrDevice s) {
  if (in_a.ndim() == 0 || in_b.ndim() == 0) {
    fail("matmul", "Got 0 dimension input. Inputs must have at least one dimension.");
  }
  // Both inputs are cast to the promoted type; any promotion that yields an integral or bool type
  // fails here.
  Dtype t = promote_types(in_a.dtype(), in_b.dtype());
  if (!is_floating_point(t) && !is_complex(t)) {
    fail("matmul", "Only real floating point types are supported but " + dtype_to_string(in_a.dtype()) + " and " +
                       dtype_to_string(in_b.dtype()) + " were provided which results in " + dtype_to_string(t) +
                       ", which is not a real floating point type.");
  }
  array a = astype(in_a, t, s), b = astype(in_b, t, s);
  // A 1-D a becomes a row (1,n) and a 1-D b becomes a column (n,1); the flags record that these
  // added axes must be removed afterwards. For example, a (3) times b (3,4) becomes (1,3)@(3,4) =
  // (1,4), then squeezes to (4).
  bool squeeze_a = a.ndim() == 1, squeeze_b = b.ndim() == 1;
  if (squeeze_a) {
    a = reshape(a, {1, a.shape(0)}, s);
  }
  if (squeeze_b) {
    b = reshape(b, {b.shape(0), 1}, s);
  }
  if (a.shape(-1) != b.shape(-2)) {
    fail("matmul", "Last dimension of first input with shape " + shape_to_string(a.shape()) +
                       " must match second to last dimension of second input with shape " + shape_to_string(b.shape()) +
                       ".");
  }
  array out = a;
  // When only a has batch dims, they are folded into rows so one 2-D product suffices. For
  // example, a (2,5,3) @ b (3,4) flattens to (10,3), multiplies to (10,4), and unflattens axis 0
  // back to (2,5,4).
  if (a.ndim() > 2 && b.ndim() == 2) {
    Shape batch(a.shape().begin(), a.shape().end() - 1);
    array flat = flatten(a, 0, static_cast<int>(a.ndim()) - 2, s);
    array r = make_node<Matmul>(Shape{flat.shape(0), b.shape(1)}, t, {flat, b});
    out = unflatten(r, 0, batch, s);
  } else if (a.ndim() == 2 && b.ndim() == 2) {
    out = make_node<Matmul>(Shape{a.shape(0), b.shape(1)}, t, {a, b});
  } else {
    Shape ab(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcast_shapes(ab, bb);
    Shape as = batch, bs = batch, os = batch;
    as.insert(as.end(), {a.shape(-2), a.shape(-1)});
    bs.insert(bs.end(), {b.shape(-2), b.shape(-1)});
    os.insert(os.end(), {a.shape(-2), b.shape(-1)});
    out = make_node<Matmul>(os, t, {broadcast_to(a, as, s), broadcast_to(b, bs, s)});
  }
  // Squeezing -2 first removes a's added row axis, then -1 removes b's added column. With two 1-D
  // inputs, (1,1) becomes (1) and then a scalar.
  if (squeeze_a) {
    out = squeeze(out, -2, s);
  }
  if (squeeze_b) {
    out = squeeze(out, -1, s);
  }
  return out;
}

// Operands that are not 2-D skip the fused node and its checks, computing alpha*(a@b) + beta*c
// from separate ops.
array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice s) {
  if (a.ndim() != 2 || b.ndim() != 2) {
    return add(multiply(array(alpha), matmul(a, b, s), s), multiply(array(beta), c, s), s);
  }
  Dtype t = promote_types(promote_types(a.dtype(), b.dtype()), c.dtype());
  if (!is_floating_point(t)) {
    fail("addmm", "Only real floating point types are supported.");
  }
  if (a.shape(1) != b.shape(0)) {
    fail("addmm", "Last dimension of first input must match first dimension of second input.");
  }
  Shape out{a.shape(0), b.shape(1)};
  // c is cast and broadcast to the full (M,N) result, so the node always receives a complete
  // addend.
  array cc = broadcast_to(astype(c, t, s), out, s);
  return make_node<AddMM>(out, t, {astype(a, t, s), astype(b, t, s), cc}, alpha, beta);
}

// Free axes of a are moved first and contracted axes last; b gets contracted axes first in the
// same pair order. That makes one (m,k)@(k,n) matmul equal to the contraction. For example, a
// (2,3,4), b (4,3,5), axes_a {1,2} and axes_b {1,0} give k=12, m=2, n=5 and output (2,5).
array tensordot(const array& a, const array& b, const std::vector<int>& axes_a, const std::vector<int>& axes_b,
                StreamOrDevice s) {
  if (axes_a.size() != axes_b.size()) {
    fail("tensordot", "axes must have the same size.");
  }
  std::vector<bool> in_a(a.ndim(), false), in_b(b.ndim(), false);
  std::vector<int> ca, cb;
  int k = 1;
  for (size_t i = 0; i < axes_a.size(); ++i) {
    int x = normalize_axis(axes_a[i], static_cast<int>(a.ndim()), "tensordot");
    int y = normalize_axis(axes_b[i], static_cast<int>(b.ndim()), "tensordot");
    if (a.shape()[x] != b.shape()[y]) {
      fail("tensordot", "The dimensions of the contracted axes must match.");
    }
    // Contracted axes are marked so the loops below collect the free axes in their original order,
    // a's before b's in the output.
    in_a[x] = in_b[y] = true;
    ca.push_back(x);
    cb.push_back(y);
    k *= a.shape()[x];
  }
  std::vector<int> perm_a, perm_b;
  Shape out;
  int m = 1, n = 1;
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (!in_a[i]) {
      perm_a.push_back(static_cast<int>(i));
      out.push_back(a.shape()[i]);
      m *= a.shape()[i];
    }
  }
  perm_a.insert(perm_a.end(), ca.begin(), ca.end());
  perm_b = cb;
  for (size_t i = 0; i < b.ndim(); ++i) {
    if (!in_b[i]) {
      perm_b.push_back(static_cast<int>(i));
      out.push_back(b.shape()[i]);
      n *= b.shape()[i];
    }
  }
  array x = reshape(transpose(a, perm_a, s), {m, k}, s);
  array y = reshape(transpose(b, perm_b, s), {k, n}, s);
  return reshape(matmul(x, y, s), out, s);
}

// Contracts the last `axis` dims of a with the first `axis` dims of b. For example, axis 2 on a
// 4-D a gives axes_a {2,3} and axes_b {0,1}.
array tensordot(const array& a, const array& b, const int axis, StreamOrDevice s) {
  std::vector<int> axes_a, axes_b;
  for (int i = 0; i < axis; ++i) {
    axes_a.push_back(static_cast<int>(a.ndim()) - axis + i);
    axes_b.push_back(i);
  }
  return tensordot(a, b, axes_a, axes_b, s);
}

array outer(const array& a, const array& b, StreamOrDevice s) {
  // a becomes a column and b is flattened, so broadcasting yields (a.size, b.size) whatever the
  // input ranks.
  return multiply(reshape(a, {-1, 1}, s), flatten(b, s), s);
}

array inner(const array& a, const array& b, StreamOrDevice s) {
  // A scalar operand turns inner into an elementwise multiply; otherwise the last axis of each
  // input is contracted.
  if (a.ndim() == 0 || b.ndim() == 0) {
    return multiply(a, b, s);
  }
  return tensordot(a, b, {-1}, {-1}, s);
}

array conv_general(array input, array weight, std::vector<int> stride, std::vector<int> padding_lo,
                   std::vector<int> padding_hi, std::vector<int> kernel_dilation, std::vector<int> input_dilation,
                   int groups, bool flip, StreamOrDevice s) {
  // Input and weight must share one rank of at least three; d counts the dims beyond the first
  // two.
  if (input.ndim() < 3 || input.ndim() != weight.ndim()) {
    fail("conv", "Invalid input array with " + std::to_string(input.ndim()) + " dimensions.");
  }
  size_t d = input.ndim() - 2;
  // Expands per-dimension parameters: an empty vector becomes d copies of the default, a single
  // entry is repeated d times, and any other length passes through unchanged. For example, d=2
  // with stride {2} becomes {2,2}.
  auto fill = [d](std::vector<int>& v, int value) {
    if (v.empty()) {
      v.assign(d, value);
    } else if (v.size() == 1 && d > 1) {
      v.assign(d, v[0]);
    }
  };
  fill(stride, 1);
  fill(padding_lo, 0);
  fill(padding_hi, 0);
  fill(kernel_dilation, 1);
  fill(input_dilation, 1);
  Dtype t = promote_types(input.dtype(), weight.dtype());
  if (!is_floating_point(t)) {
    fail("conv", "Only real floating point types are supported.");
  }
  ConvParams p{stride, padding_lo, padding_hi, kernel_dilation, input_dilation, groups, flip};
  array x = astype(input, t, s), w = astype(weight, t, s);
  Shape out = conv_shape(x, w, p);
  return make_node<Convolution>(out, t, {x, w}, p);
}

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups,
             StreamOrDevice s) {
  // These fixed-rank forms use symmetric padding, no input dilation and no kernel flip.
  return conv_general(input, weight, {stride}, {padding}, {padding}, {dilation}, {1}, groups, false, s);
}

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride,
             const std::pair<int, int>& padding, const std::pair<int, int>& dilation, int groups, StreamOrDevice s) {
  return conv_general(input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                      {padding.first, padding.second}, {dilation.first, dilation.second}, {1, 1}, groups, false, s);
}

array conv_transpose1d(const array& input, const array& weight, int stride, int padding, int dilation,
                       int output_padding, int groups, StreamOrDevice s) {
  // Runs as a regular convolution over the input dilated by `stride`, with the kernel flipped.
  // With kernel size k taken from weight.shape(1), the low padding is dilation*(k-1) - padding and
  // the high padding adds output_padding. For example, k=3, dilation 1, padding 1 and
  // output_padding 0 give lo = hi = 1.
  int k = weight.shape(1);
  int lo = dilation * (k - 1) - padding;
  int hi = lo + output_padding;
  return conv_general(input, weight, {1}, {lo}, {hi}, {dilation}, {stride}, groups, true, s);
}

array quantized_matmul(array x, array w, array scales, std::optional<array> biases, bool transpose,
                       std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                       StreamOrDevice s) {
  if (mode != "affine") {
    fail("quantized_matmul", "Only affine quantization is supported.");
  }
  if (!biases) {
    fail("quantized_matmul", "Biases must be provided for affine quantization.");
  }
  // Group size defaults to 64 and bits to 4. The primitive is built first so it can compute the
  // output shape and then be copied into the node.
  QuantizedMatmul primitive(group_size.value_or(64), bits.value_or(4), 0, transpose);
  Shape out = primitive.output_shapes({x, w, scales, *biases})[0];
  // The product computes in the type of its scales, as MLX's does.
  Dtype t = promote_types(promote_types(x.dtype(), scales.dtype()), biases->dtype());
  if (t != float32 && t != float16 && t != bfloat16) {
    fail("quantized_matmul", "only floating types are supported");
  }
  // x, scales and biases are cast to t, but w is passed through in its stored type.
  return make_node<QuantizedMatmul>(out, t, {astype(x, t, s), w, astype(scales, t, s), astype(*biases, t, s)},
                                    primitive);
}

}  // namespace mlx::core
