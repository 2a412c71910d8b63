#pragma once

// Results that the real MLX wrote into tests/fixtures/mlx-oracle/ (see
// tools/mlx_oracle_fixtures/), and the bit-for-bit comparison with ours.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "mlx/mlx.h"

namespace mlx_test {

struct OracleFixture {
  std::unordered_map<std::string, mlx::core::array> arrays;
  std::unordered_map<std::string, std::string> metadata;

  // One array; fails the calling test when there is none of that name.
  mlx::core::array at(const std::string& key) const;
};

// One fixture file; fails the calling test when it is missing.
OracleFixture load_oracle_fixture(const std::string& name);

// Every 16-bit pattern 0..65535 in order, viewed as `dtype`.
mlx::core::array all_bit_patterns(mlx::core::Dtype dtype);

enum class NanBits { Exact, AnyNan };

// Same dtype, shape and bits in every element (with AnyNan, a NaN matches
// any NaN). On failure names how many elements differ and shows the first
// few with the input at the same index, when one is given.
::testing::AssertionResult same_bits(const mlx::core::array& ours, const mlx::core::array& oracle,
                                     const mlx::core::array* input = nullptr, NanBits nans = NanBits::Exact);

}  // namespace mlx_test
