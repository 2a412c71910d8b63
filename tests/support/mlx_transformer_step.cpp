/*
 * Builds one decoding step of a small llama-style transformer from deterministic weights and
 * inputs, together with the affine quantiser whose packing MLX's quantized product reads. Every
 * value comes from a hash of a stream number and an index, scaled by a power of two, so float32,
 * bfloat16 and float16 all hold it exactly. MakeTransformerStep validates the config, then builds
 * the Weights once through MakeProjection, each projection dense, quantised by QuantizeAffine or
 * left out. It returns a closure that runs Step on those weights. TransformerStepInputs supplies
 * matching inputs, WriteTransformerStep exports the pair, and TransformerStepBytesRead counts the
 * bytes of that same layout.
 */
#include "tests/support/mlx_transformer_step.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

namespace mx = mlx::core;

namespace corvane::testing {

namespace {

constexpr float kNormEps = 1e-5f;
constexpr float kRopeBase = 10000.0f;

// Counter-based, so a value depends only on its stream and index.
std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// An integer in [-limit, limit].
int RandomInt(std::uint32_t stream, std::size_t index, int limit) {
  std::uint64_t h = Mix((static_cast<std::uint64_t>(stream) << 40) ^ index);
  // The remainder modulo 2 * limit + 1, shifted down by limit, picks one of the 2 * limit + 1
  // integers: with limit 127 the result is h % 255 - 127, in [-127, 127].
  return static_cast<int>(h % static_cast<std::uint64_t>(2 * limit + 1)) - limit;
}

// Values m / 2^fraction_bits with |m| <= limit: with limit < 256 they need at
// most 8 significant bits, so every element type holds them exactly.
std::vector<float> RandomValues(std::size_t n, std::uint32_t stream, int limit, int fraction_bits) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::ldexp(static_cast<float>(RandomInt(stream, i, limit)), -fraction_bits);
  return v;
}

std::uint32_t Stream(const TransformerStepConfig& c, int layer, int matrix) {
  // The seed's hash fills bits 12 to 27 and layer + 1 fills bits 4 to 11, so layer -1 (embedding
  // and final norm) becomes 0. Matrix takes the low four bits: 0 and 1 for norms, 2 to 8 for
  // projections, 9 and 10 for the key and value caches.
  return static_cast<std::uint32_t>(Mix(c.seed) & 0xFFFFu) << 12 | static_cast<std::uint32_t>(layer + 1) << 4 |
         static_cast<std::uint32_t>(matrix);
}

mx::array Constant(const std::vector<float>& values, mx::Shape shape, mx::Dtype dtype) {
  mx::array a(values.begin(), std::move(shape), dtype);
  // Evaluating at once leaves the array holding its data before any step graph is built on it.
  mx::eval(a);
  return a;
}

// A weight product y = x W^T with W [out, in], dense or quantised.
struct Projection {
  // Apply uses only this when neither dense nor words is set.
  int out = 0;
  std::optional<mx::array> dense;
  std::optional<mx::array> words, scales, biases;
  int bits = 0, group_size = 0;
};

Projection MakeProjection(const TransformerStepConfig& c, int out, int in, std::uint32_t stream) {
  Projection p;
  p.out = out;
  // Without weight products only out is set, and Apply cuts or pads the input instead of
  // multiplying.
  if (!c.weight_products) return p;
  const std::vector<float> w = StepWeights(out, in, stream);
  if (c.bits == 0) {
    p.dense = Constant(w, {out, in}, c.dtype);
    return p;
  }
  AffineQuantized q;
  std::string error;
  // QuantizeAffine rejects bits and group sizes that ValidConfig does not check, and the throw
  // here becomes WriteTransformerStep's false return.
  if (!QuantizeAffine(w, out, in, c.bits, c.group_size, &q, &error)) throw std::invalid_argument(error);
  const int groups = in / c.group_size;
  // Each row holds in * bits / 32 words; for example, 256 inputs at 4 bits give 32 words per row.
  p.words = mx::array(q.words.begin(), mx::Shape{out, static_cast<int>(q.words.size() / out)}, mx::uint32);
  mx::eval(*p.words);
  // Scales and biases take the config's element type; QuantizeAffine keeps them exact in each
  // allowed type.
  p.scales = Constant(q.scales, {out, groups}, c.dtype);
  p.biases = Constant(q.biases, {out, groups}, c.dtype);
  p.bits = c.bits;
  p.group_size = c.group_size;
  return p;
}

mx::array Apply(const Projection& p, const mx::array& x) {
  // With W stored [out, in], the transpose gives x W^T; quantized_matmul with transpose true
  // computes the same product from the packed rows.
  if (p.dense) return mx::matmul(x, mx::transpose(*p.dense));
  if (p.words) return mx::quantized_matmul(x, *p.words, *p.scales, *p.biases, true, p.group_size, p.bits);
  // No product: cut or pad the input to the output width.
  const int in = x.shape(-1);
  // For example, with width 256 and mlp_width 512 the gate pads 256 zero columns, and the down
  // projection keeps the first 256 of its 512.
  if (p.out <= in) return mx::slice(x, {0, 0}, {x.shape(0), p.out});
  return mx::pad(x, {{0, 0}, {0, p.out - in}});
}

struct Layer {
  mx::array attention_norm, mlp_norm;
  // Member order matches the braced initialiser in MakeWeights, which fills them with streams 0 to
  // 8.
  Projection q, k, v, o, gate, up, down;
};

struct Weights {
  std::optional<mx::array> embedding;  // [vocabulary, width], also the output projection
  Projection logits;
  mx::array final_norm;
  std::vector<Layer> layers;
};

std::shared_ptr<const Weights> MakeWeights(const TransformerStepConfig& c) {
  auto norm = [&](int layer, int matrix) {
    // Gains in [0.5, 1.5] in steps of 1/64.
    std::vector<float> g = RandomValues(c.width, Stream(c, layer, matrix), 32, 6);
    for (float& v : g) v += 1.0f;
    return Constant(g, {c.width}, c.dtype);
  };
  // The final norm is built in the aggregate itself; the embedding and the layers are filled in
  // after.
  auto w = std::make_shared<Weights>(Weights{{}, {}, norm(-1, 1), {}});
  w->embedding = Constant(StepWeights(c.vocabulary, c.width, Stream(c, -1, 0)), {c.vocabulary, c.width}, c.dtype);
  w->logits.out = c.vocabulary;
  // Tied output: the logits reuse the embedding as dense weights, mapping [1, width] to [1,
  // vocabulary].
  if (c.weight_products) w->logits.dense = w->embedding;
  const int q_width = c.query_heads * c.head_dim, kv_width = c.kv_heads * c.head_dim;
  for (int l = 0; l < c.layers; ++l) {
    // Braced initialisers run left to right, so the projections are made in q, k, v, o, gate, up,
    // down order. Gate and up map width to mlp_width, and down maps it back.
    w->layers.push_back(Layer{
        norm(l, 0), norm(l, 1), MakeProjection(c, q_width, c.width, Stream(c, l, 2)),
        MakeProjection(c, kv_width, c.width, Stream(c, l, 3)), MakeProjection(c, kv_width, c.width, Stream(c, l, 4)),
        MakeProjection(c, c.width, q_width, Stream(c, l, 5)), MakeProjection(c, c.mlp_width, c.width, Stream(c, l, 6)),
        MakeProjection(c, c.mlp_width, c.width, Stream(c, l, 7)),
        MakeProjection(c, c.width, c.mlp_width, Stream(c, l, 8))});
  }
  return w;
}

bool ValidConfig(const TransformerStepConfig& c, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "transformer step: " + why;
    return false;
  };
  // Zero layers is allowed: the step is then embedding, final norm and logits alone.
  if (c.width <= 0 || c.layers < 0 || c.query_heads <= 0 || c.kv_heads <= 0 || c.head_dim <= 0 || c.mlp_width <= 0 ||
      c.vocabulary <= 0 || c.cache_length <= 0) {
    return fail("every size must be positive");
  }
  // The attention call shares each key-value head among query_heads / kv_heads query heads, which
  // needs a whole ratio.
  if (c.query_heads % c.kv_heads != 0) return fail("query heads must be a multiple of key-value heads");
  if (c.head_dim % 2 != 0) return fail("the head size must be even for rope");
  if (c.position < 0 || c.position >= c.cache_length) return fail("the position must lie inside the cache");
  if (c.dtype != mx::float32 && c.dtype != mx::bfloat16 && c.dtype != mx::float16) {
    return fail("the element type must be float32, bfloat16 or float16");
  }
  return true;
}

// [1, heads * head_dim] -> [1, heads, 1, head_dim]
mx::array SplitHeads(const mx::array& t, int heads, int head_dim) {
  // The reshape puts the heads on axis 2, and the transpose swaps them with the length-1 sequence
  // axis.
  return mx::transpose(mx::reshape(t, {1, 1, heads, head_dim}), {0, 2, 1, 3});
}

std::vector<mx::array> Step(const TransformerStepConfig& c, const Weights& w, const mx::Args& in) {
  const mx::array& token = in[0];
  const mx::array& position = in[1];
  // With head_dim 64 the scale is 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  // slice_update takes one start per updated axis; here that is only the sequence axis 2.
  const mx::array start = mx::reshape(position, {1});
  // Slots 0 to position stay visible: at position 20 in a 32-slot cache, 21 slots are seen and the
  // zeroed slots 21 to 31 are masked.
  const mx::array visible =
      mx::reshape(mx::less_equal(mx::arange(c.cache_length), position), {1, 1, 1, c.cache_length});

  std::vector<mx::array> keys, values;
  mx::array x = mx::take(*w.embedding, token, 0);  // [1, width]
  for (int l = 0; l < c.layers; ++l) {
    const Layer& layer = w.layers[l];
    const mx::array h = mx::fast::rms_norm(x, layer.attention_norm, kNormEps);
    mx::array q = SplitHeads(Apply(layer.q, h), c.query_heads, c.head_dim);
    mx::array k = SplitHeads(Apply(layer.k, h), c.kv_heads, c.head_dim);
    const mx::array v = SplitHeads(Apply(layer.v, h), c.kv_heads, c.head_dim);
    q = mx::fast::rope(q, c.head_dim, false, kRopeBase, 1.0f, position);
    k = mx::fast::rope(k, c.head_dim, false, kRopeBase, 1.0f, position);
    // The new key and value are written at the position before attention, so the query also
    // attends to its own token; the updated caches are returned as outputs.
    keys.push_back(mx::slice_update(in[2 + 2 * l], k, start, {2}));
    values.push_back(mx::slice_update(in[3 + 2 * l], v, start, {2}));
    mx::array attention = mx::fast::scaled_dot_product_attention(q, keys.back(), values.back(), scale, "", visible);
    // Heads move back behind the sequence axis and are concatenated into [1, query_heads *
    // head_dim] for the output projection.
    attention = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {1, c.query_heads * c.head_dim});
    x = mx::add(x, Apply(layer.o, attention));

    const mx::array h2 = mx::fast::rms_norm(x, layer.mlp_norm, kNormEps);
    const mx::array gate = Apply(layer.gate, h2);
    const mx::array silu = mx::multiply(gate, mx::sigmoid(gate));
    // The MLP is gated: silu(gate) times up, projected down, added to the residual.
    x = mx::add(x, Apply(layer.down, mx::multiply(silu, Apply(layer.up, h2))));
  }
  const mx::array logits = Apply(w.logits, mx::fast::rms_norm(x, w.final_norm, kNormEps));
  // Outputs are logits, then argmax, then the caches as key, value per layer, matching the input
  // slots 2 + 2l and 3 + 2l.
  std::vector<mx::array> out = {logits, mx::argmax(logits, -1)};
  for (int l = 0; l < c.layers; ++l) {
    out.push_back(keys[l]);
    out.push_back(values[l]);
  }
  return out;
}

}  // namespace

std::vector<float> StepWeights(int rows, int cols, std::uint32_t stream) {
  // Uniform in about [-1, 1] / sqrt(cols), rounded to a power of two scale.
  const int fraction_bits = 7 + static_cast<int>(std::lround(0.5 * std::log2(std::max(cols, 1))));
  return RandomValues(static_cast<std::size_t>(rows) * cols, stream, 127, fraction_bits);
}

std::vector<float> AffineQuantized::Dequantized() const {
  std::vector<float> w(static_cast<std::size_t>(rows) * cols);
  const std::size_t row_words = static_cast<std::size_t>(cols) * bits / 32;
  // For 4 bits the mask is 0xF.
  const std::uint32_t mask = (1u << bits) - 1u;
  for (int r = 0; r < rows; ++r) {
    const std::uint32_t* row = words.data() + r * row_words;
    for (int j = 0; j < cols; ++j) {
      const std::size_t bit = static_cast<std::size_t>(j) * bits;
      const std::size_t word = bit / 32, shift = bit % 32;
      std::uint64_t pair = row[word];
      // A code that straddles a word boundary takes its high bits from the next word, read into
      // the upper half of the 64-bit pair.
      if (shift + bits > 32) pair |= static_cast<std::uint64_t>(row[word + 1]) << 32;
      const auto code = static_cast<float>((pair >> shift) & mask);
      // Each row has cols / group_size groups, and column j falls in group j / group_size.
      const std::size_t g = static_cast<std::size_t>(r) * (cols / group_size) + j / group_size;
      w[static_cast<std::size_t>(r) * cols + j] = scales[g] * code + biases[g];
    }
  }
  return w;
}

bool QuantizeAffine(const std::vector<float>& weights, int rows, int cols, int bits, int group_size,
                    AffineQuantized* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "quantize: " + why;
    return false;
  };
  if (bits < 1 || bits > 8 || group_size <= 0 || rows < 0 || cols <= 0) return fail("bad bits or sizes");
  if (cols % group_size != 0) return fail("the columns are not a whole number of groups");
  // Example: 48 columns of 3 bits make 144 bits, which end partway into the fifth word.
  if ((static_cast<std::size_t>(cols) * bits) % 32 != 0) return fail("a row does not fill whole 32-bit words");
  if (weights.size() != static_cast<std::size_t>(rows) * cols) return fail("the weights do not fill the matrix");

  AffineQuantized q;
  q.rows = rows;
  q.cols = cols;
  q.bits = bits;
  q.group_size = group_size;
  const std::size_t row_words = static_cast<std::size_t>(cols) * bits / 32;
  const int groups = cols / group_size;
  const int top = (1 << bits) - 1;
  // The words start at zero because the packing ORs codes into them.
  q.words.assign(row_words * rows, 0);
  q.scales.resize(static_cast<std::size_t>(rows) * groups);
  q.biases.resize(q.scales.size());
  for (int r = 0; r < rows; ++r) {
    const float* row = weights.data() + static_cast<std::size_t>(r) * cols;
    std::uint32_t* packed = q.words.data() + r * row_words;
    for (int g = 0; g < groups; ++g) {
      const float* group = row + g * group_size;
      const auto [lo, hi] = std::minmax_element(group, group + group_size);
      // The bias is the group's minimum, exact in every type as the weights
      // are; the step is rounded up to 8 significant bits so that it is exact
      // too and the codes still span the group.
      float step = (*hi - *lo) / static_cast<float>(top);
      if (step > 0) {
        int e = 0;
        const float f = std::frexp(step, &e);
        step = std::ldexp(std::ceil(std::ldexp(f, 8)), e - 8);
      }
      q.scales[static_cast<std::size_t>(r) * groups + g] = step;
      q.biases[static_cast<std::size_t>(r) * groups + g] = *lo;
      for (int i = 0; i < group_size; ++i) {
        // A group whose values are all equal gets step 0 and code 0, so it dequantises to its
        // minimum exactly.
        const long code = step > 0 ? std::lround((group[i] - *lo) / step) : 0;
        // The clamp holds each code within its bits, so it cannot spill into a neighbouring code.
        const auto value = static_cast<std::uint64_t>(std::clamp<long>(code, 0, top));
        const std::size_t bit = static_cast<std::size_t>(g * group_size + i) * bits;
        const std::size_t word = bit / 32, shift = bit % 32;
        packed[word] |= static_cast<std::uint32_t>(value << shift);
        // Example at 3 bits: code 10 starts at bit 30, puts its low 2 bits at the top of this word
        // and its last bit, value >> 2, at the bottom of the next.
        if (shift + bits > 32) packed[word + 1] |= static_cast<std::uint32_t>(value >> (32 - shift));
      }
    }
  }
  *out = std::move(q);
  return true;
}

std::function<std::vector<mx::array>(const mx::Args&)> MakeTransformerStep(const TransformerStepConfig& config) {
  std::string error;
  if (!ValidConfig(config, &error)) throw std::invalid_argument(error);
  // The weights sit behind a shared pointer, so every copy of the returned function uses one set
  // made here.
  std::shared_ptr<const Weights> weights = MakeWeights(config);
  return [config, weights](const mx::Args& in) { return Step(config, *weights, in); };
}

mx::Args TransformerStepInputs(const TransformerStepConfig& c) {
  // The token depends only on the seed and lies in [0, vocabulary).
  const int token = static_cast<int>(Mix(c.seed ^ 0x70C3u) % static_cast<std::uint64_t>(c.vocabulary));
  mx::Args in = {mx::array({token}, mx::int32), mx::array(c.position, mx::int32)};
  const std::size_t per_position = static_cast<std::size_t>(c.head_dim);
  for (int l = 0; l < c.layers; ++l) {
    for (int kind = 0; kind < 2; ++kind) {
      // Values in [-1, 1] at the positions already written, zeros after.
      std::vector<float> cache = RandomValues(static_cast<std::size_t>(c.kv_heads) * c.cache_length * per_position,
                                              Stream(c, l, 9 + kind), 127, 7);
      for (int h = 0; h < c.kv_heads; ++h) {
        auto head = cache.begin() + static_cast<std::ptrdiff_t>(h * c.cache_length * per_position);
        // The cache layout is [kv_heads, cache_length, head_dim] per array, so each head's slots
        // from the position onward are zeroed.
        std::fill(head + static_cast<std::ptrdiff_t>(c.position * per_position),
                  head + static_cast<std::ptrdiff_t>(c.cache_length * per_position), 0.0f);
      }
      in.push_back(Constant(cache, {1, c.kv_heads, c.cache_length, c.head_dim}, c.dtype));
    }
  }
  return in;
}

bool WriteTransformerStep(const std::string& path, const TransformerStepConfig& config, std::string* error) {
  // Checking first reports a bad config without building weights. The try then catches
  // QuantizeAffine's invalid_argument and any export failure.
  if (!ValidConfig(config, error)) return false;
  try {
    mx::export_function(path, MakeTransformerStep(config), TransformerStepInputs(config));
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = "transformer step: " + std::string(e.what());
    return false;
  }
}

std::size_t TransformerStepBytesRead(const TransformerStepConfig& c) {
  const std::size_t item = mx::size_of(c.dtype);
  auto projection = [&](std::size_t out, std::size_t in) -> std::size_t {
    if (!c.weight_products) return 0;
    if (c.bits == 0) return out * in * item;
    // Quantised: out * in * bits / 8 bytes of codes, plus a scale and a bias per group. For
    // example, a 256 x 256 matrix at 4 bits with groups of 64 in bfloat16 reads 32768 + 2048
    // bytes.
    return out * in * c.bits / 8 + 2 * out * (in / c.group_size) * item;
  };
  const std::size_t q_width = static_cast<std::size_t>(c.query_heads) * c.head_dim;
  const std::size_t kv_width = static_cast<std::size_t>(c.kv_heads) * c.head_dim;
  const std::size_t layer = projection(q_width, c.width) + 2 * projection(kv_width, c.width) +
                            projection(c.width, q_width) + 3 * projection(c.mlp_width, c.width) + 2 * c.width * item;
  // Both caches are counted whole: 2 * kv_width * cache_length elements per layer.
  const std::size_t caches = 2 * kv_width * c.cache_length * item;
  const std::size_t embedding = c.weight_products ? static_cast<std::size_t>(c.vocabulary) * c.width * item : 0;
  // The final c.width * item is the final norm's gains.
  return c.layers * (layer + caches) + embedding + c.width * item;
}

}  // namespace corvane::testing
