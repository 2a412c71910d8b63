/*
 * Declares the random-sampling functions, each taking an optional key and a StreamOrDevice that
 * default to none. The inline overloads only fill in fixed arguments, such as a width of 4,
 * float32, or no loc and scale, and forward to a fuller overload. The seed comment says calls that
 * pass no key use a global key. The convenience overloads add no logic of their own, so a default
 * changed in a full overload reaches every caller that goes through it.
 */
#pragma once

#include <optional>
#include <utility>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core::random {

// The global key used by calls that pass no key.
void seed(uint64_t seed);

// Builds a key array from a 64-bit seed, to pass as the key argument of the other functions.
array key(uint64_t seed);

array bits(const Shape& shape, int width, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Same as the full bits overload with the width fixed at 4.
inline array bits(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return bits(shape, 4, key, s);
}

// Splits one key into two, returned as a pair.
std::pair<array, array> split(const array& key, StreamOrDevice s = {});
// Splits one key into num keys, returned together in one array rather than as a pair.
array split(const array& key, int num, StreamOrDevice s = {});

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Same as the dtype overload with the dtype fixed at float32.
inline array uniform(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return uniform(shape, float32, key, s);
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& loc, const std::optional<array>& scale,
             const std::optional<array>& key, StreamOrDevice s = {});
array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<array>& key = std::nullopt,
             StreamOrDevice s = {});
inline array normal(const Shape& shape, Dtype dtype, const std::optional<array>& key = std::nullopt,
                    StreamOrDevice s = {}) {
  // Leaves loc and scale empty, so the full overload chooses what an absent value means.
  return normal(shape, dtype, std::nullopt, std::nullopt, key, s);
}
inline array normal(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  // Same as the dtype overload with the dtype fixed at float32.
  return normal(shape, float32, std::nullopt, std::nullopt, key, s);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype = int32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key = std::nullopt,
                StreamOrDevice s = {});
array bernoulli(const array& p, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Takes neither p nor a shape; what it samples is decided in its definition.
array bernoulli(const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
             StreamOrDevice s = {});

array categorical(const array& logits, int axis, const Shape& shape, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});
array categorical(const array& logits_, int axis, int num_samples, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});
array categorical(const array& logits, int axis = -1, const std::optional<array>& key = std::nullopt,
                  StreamOrDevice s = {});

}  // namespace mlx::core::random
