/*
 * Produces counter-based random numbers from threefry and builds the sampling functions on top of
 * them. RandomBits::eval expands each key pair into its own slice of the output. random::bits
 * wraps that in a graph node, taking either the caller's key or a fresh split of a global key
 * guarded by a mutex. uniform turns 32-bit words into fractions below 1; normal, randint, gumbel
 * and categorical are built from uniform, and bernoulli is built from the raw bits. Keys are
 * uint32 arrays of shape (2), made by key(seed) or split.
 */
#include "mlx/random.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/dispatch.h"
#include "core/ops_common.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

// r must be in 1..31, because r of 0 would shift by 32. The rotation tables only use values from
// 13 to 29.
uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// threefry2x32 with 20 rounds.
std::pair<uint32_t, uint32_t> threefry(uint32_t k0, uint32_t k1, uint32_t x0, uint32_t x1) {
  // The third schedule word mixes both key words, and the injections below cycle through all three
  // words.
  const uint32_t ks[3] = {k0, k1, k0 ^ k1 ^ 0x1BD11BDAu};
  static const int rotations[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
  x0 += ks[0];
  x1 += ks[1];
  // Five groups of four rounds give 20 rounds in all. The groups alternate between the two
  // rotation rows, and each group ends with a key injection that also adds the group number.
  for (int i = 0; i < 5; ++i) {
    for (int r : rotations[i % 2]) {
      x0 += x1;
      x1 = rotl(x1, r);
      x1 ^= x0;
    }
    // For example, after group i=0, x0 gets ks[1] and x1 gets ks[2]+1; after group i=1, x0 gets
    // ks[2] and x1 gets ks[0]+2.
    x0 += ks[(i + 1) % 3];
    x1 += ks[(i + 2) % 3] + static_cast<uint32_t>(i + 1);
  }
  return {x0, x1};
}

}  // namespace

// Each key pair fills nbytes/num_keys consecutive output bytes, so several keys can share one
// output.
void RandomBits::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& keys = inputs.at(0);
  array& out = outputs[0];
  if (keys.dtype() != uint32 || keys.size() < 2 || keys.size() % 2 != 0) {
    throw std::invalid_argument("[RandomBits] Keys must be uint32 pairs.");
  }
  if (out.itemsize() != static_cast<size_t>(width_) || (width_ != 1 && width_ != 2 && width_ != 4)) {
    throw std::invalid_argument("[RandomBits] Width must be 1, 2 or 4 bytes and match the output.");
  }
  size_t num_keys = keys.size() / 2;
  if (out.nbytes() % num_keys != 0) {
    throw std::invalid_argument("[RandomBits] The output does not divide among the keys.");
  }
  allocate(out);
  // For example, 10 uint8 outputs with one key give bytes=10, words=3, half=1 and odd=1. Counter
  // (0,2) fills chunk[0] and chunk[2], and counter (1,0) fills chunk[1]. The memcpy then keeps 10
  // of the 12 bytes.
  size_t bytes = out.nbytes() / num_keys;
  size_t words = (bytes + 3) / 4;
  size_t half = words / 2, odd = words % 2;
  std::vector<uint32_t> chunk(words);
  const uint32_t* k = keys.data<uint32_t>();
  for (size_t key = 0; key < num_keys; ++key) {
    uint32_t k0 = k[2 * key], k1 = k[2 * key + 1];
    for (size_t j = 0; j < half; ++j) {
      // Counter j is paired with j+half+odd, so one call fills a word in each half and no two
      // calls share a counter.
      auto [a, b] = threefry(k0, k1, static_cast<uint32_t>(j), static_cast<uint32_t>(j + half + odd));
      chunk[j] = a;
      chunk[j + half + odd] = b;
    }
    if (odd) {
      // The middle word is left when words is odd; it uses counter (half,0) and keeps only the
      // first output.
      chunk[half] = threefry(k0, k1, static_cast<uint32_t>(half), 0).first;
    }
    // Words are little-endian on every supported host. An empty shape has
    // no bytes and no buffers to copy between.
    if (bytes > 0) std::memcpy(out.data<char>() + key * bytes, chunk.data(), bytes);
  }
}

namespace random {

namespace {

// The process-wide key is created on first use, and every read or replacement holds the mutex.
struct GlobalKey {
  std::mutex mutex;
  std::optional<array> key;
};

GlobalKey& global_key() {
  static GlobalKey g;
  return g;
}

// The key to use: the given one, or a fresh split of the global key.
array key_or_next(const std::optional<array>& k) {
  // A caller's key is only checked for dtype and a last dimension of 2 here; bits additionally
  // requires the shape to be exactly (2).
  if (k) {
    if (k->dtype() != uint32 || k->ndim() == 0 || k->shape().back() != 2) {
      throw std::invalid_argument("[random] Invalid key: expected a uint32 array with last dimension 2.");
    }
    return *k;
  }
  auto& g = global_key();
  std::lock_guard<std::mutex> lock(g.mutex);
  // Without an earlier seed call, the key comes from the wall clock in milliseconds, so runs
  // differ.
  if (!g.key) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    g.key = key(static_cast<uint64_t>(ms));
  }
  // split passes an explicit key, so key_or_next returns before locking again, which matters
  // because the mutex is not recursive. Both halves are evaluated under the lock, so the stored
  // key is a computed value.
  auto [next, use] = split(*g.key);
  next.eval();
  use.eval();
  g.key = next;
  return use;
}

}  // namespace

// After seed, draws made without a key repeat the same sequence for the same s.
void seed(uint64_t s) {
  auto& g = global_key();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.key = key(s);
}

array key(uint64_t seed) {
  // The high 32 bits come first; for example, seed 5 gives {0, 5}.
  return array({static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed & 0xFFFFFFFFu)}, uint32);
}

array bits(const Shape& shape, int width, const std::optional<array>& key, StreamOrDevice) {
  // bool_ marks any width outside {1, 2, 4}.
  Dtype t = width == 4 ? uint32 : width == 2 ? uint16 : width == 1 ? uint8 : bool_;
  if (t == bool_) {
    throw std::invalid_argument("[bits] Bit width must be in {1, 2, 4} but got " + std::to_string(width) + ".");
  }
  array k = key_or_next(key);
  // RandomBits accepts many keys, but this path takes exactly one.
  if (k.shape() != Shape{2}) {
    throw std::invalid_argument("[bits] Expected key shape (2) but received " + shape_to_string(k.shape()) + ".");
  }
  return make_node<RandomBits>(shape, t, {k}, shape, width);
}

// Each of the num rows of 32-bit words is a new key.
array split(const array& key, int num, StreamOrDevice s) { return bits({num, 2}, 4, key, s); }

std::pair<array, array> split(const array& key, StreamOrDevice s) {
  // The (2,2) result is cut along axis 0, and each (1,2) row is reshaped to a key of shape (2).
  auto parts = mlx::core::split(random::split(key, 2, s), 2, 0, s);
  return {reshape(parts[0], {2}, s), reshape(parts[1], {2}, s)};
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice s) {
  if (!is_floating_point(dtype)) {
    throw std::invalid_argument("[uniform] Can only generate uniform numbers with real floating point type.");
  }
  array range = subtract(astype(high, dtype, s), astype(low, dtype, s), s);
  array lo = astype(low, dtype, s);
  // Rounding to float32 can push the quotient to 1 or above, so the next line clamps it below 1.
  array u = divide(astype(bits(shape, 4, key, s), float32, s), array(4294967295.0f), s);
  u = astype(minimum(u, array(0.99999994f), s), dtype, s);
  // The result is low + (high-low)·u, so low and high must broadcast to shape.
  return add(multiply(broadcast_to(range, shape, s), u, s), broadcast_to(lo, shape, s), s);
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return uniform(array(0.0f, dtype), array(1.0f, dtype), shape, dtype, key, s);
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& loc, const std::optional<array>& scale,
             const std::optional<array>& key, StreamOrDevice s) {
  // The uniform draw lies between just above -1 and below 1, which keeps erfinv finite. Then
  // sqrt(2)·erfinv(u) is a standard normal sample.
  array low(-0.99999994f, dtype);
  array u = uniform(low, array(1.0f, dtype), shape, dtype, key, s);
  array samples = multiply(array(static_cast<float>(std::sqrt(2.0)), dtype), erfinv(u, s), s);
  // loc and scale broadcast against the samples, and each step is skipped when the value is
  // absent.
  if (scale) {
    samples = multiply(samples, *scale, s);
  }
  if (loc) {
    samples = add(samples, *loc, s);
  }
  return samples;
}

array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<array>& key,
             StreamOrDevice s) {
  std::optional<array> l, sc;
  // The default values 0 and 1 are left out, so no shift or scale operation is added.
  if (loc != 0.0f) {
    l = array(loc, dtype);
  }
  if (scale != 1.0f) {
    sc = array(scale, dtype);
  }
  return normal(shape, dtype, l, sc, key, s);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice s) {
  if (!is_integral(dtype) || dtype == bool_) {
    throw std::invalid_argument("[randint] randint only accepts integer dtypes.");
  }
  // The float32 uniform draw lies between low and high, is floored at low, and is then cast to the
  // integer dtype.
  array u = uniform(low, high, shape, float32, key, s);
  return astype(maximum(u, low, s), dtype, s);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
  // An element is true where its 32-bit word, as a float, falls below p times the scale; p must
  // broadcast to shape.
  array b = astype(bits(shape, 4, key, s), float32, s);
  return less(b, multiply(p, array(4294967808.0f), s), s);
}

array bernoulli(const array& p, const std::optional<array>& key, StreamOrDevice s) {
  return bernoulli(p, p.shape(), key, s);
}

// Draws a fair coin with p = 0.5 in the default shape.
array bernoulli(const std::optional<array>& key, StreamOrDevice s) { return bernoulli(array(0.5f), key, s); }

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return negative(log(negative(log(uniform(shape, dtype, key, s), s), s), s), s);
}

array categorical(const array& logits, int axis, const Shape& shape, const std::optional<array>& key,
                  StreamOrDevice s) {
  // This is the Gumbel-max method: the argmax of the logits plus Gumbel noise along the category
  // axis is one sample.
  int ax = normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  // The output shape lines up with the logits' trailing axes; the category
  // axis goes back in at its place among them.
  int offset = static_cast<int>(shape.size()) - (static_cast<int>(logits.ndim()) - 1);
  // For example, logits (3,5) with ax=1 and shape (4,3) give offset 1 and noise (4,3,5). The
  // logits broadcast over that noise, and argmax on axis 2 returns (4,3).
  if (offset < 0) {
    throw std::invalid_argument("[categorical] The shape must have at least as many axes as the logits minus one.");
  }
  Shape noise_shape = shape;
  noise_shape.insert(noise_shape.begin() + ax + offset, logits.shape()[ax]);
  array noise = gumbel(noise_shape, logits.dtype(), key, s);
  return argmax(add(noise, logits, s), ax + offset, false, s);
}

// For example, logits (3,5) on axis 1 with 4 samples become l (3,1,5) with shape (3,4). The noise
// is (3,4,5), so each size-1 axis spreads over the samples.
array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  Shape shape = logits.shape();
  shape.erase(shape.begin() + ax);
  shape.push_back(num_samples);
  array l = expand_dims(moveaxis(logits, ax, -1, s), -2, s);
  return categorical(l, -1, shape, key, s);
}

// One sample is drawn per position, so the output is the logits shape without the category axis.
array categorical(const array& logits, int axis, const std::optional<array>& key, StreamOrDevice s) {
  Shape shape = logits.shape();
  int ax = normalize_axis(axis, static_cast<int>(logits.ndim()), "categorical");
  shape.erase(shape.begin() + ax);
  return categorical(logits, ax, shape, key, s);
}

}  // namespace random

}  // namespace mlx::core
