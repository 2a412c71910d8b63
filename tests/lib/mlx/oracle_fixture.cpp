/*
 * Loads safetensors fixtures written by MLX and compares our arrays with them bit for bit. Fixture
 * files are located under the directory named by CORVANE_SOURCE_DIR, or under the working
 * directory when it is unset. A missing file or key records a test failure and returns an empty
 * value, so the test keeps running. same_bits reads each element's raw bits through bits_at,
 * optionally treating any two NaNs as equal, and formats the first differing elements with
 * describe.
 */
#include "oracle_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <numeric>
#include <sstream>
#include <vector>

namespace mx = mlx::core;

namespace mlx_test {

namespace {

std::string fixture_dir() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/mlx-oracle";
}

// The element at index i as its raw bits.
uint64_t bits_at(const mx::array& a, size_t i) {
  uint64_t bits = 0;
  // Copies itemsize bytes into a zeroed word, so a two-byte element leaves the upper six bytes
  // zero.
  std::memcpy(&bits, a.data<char>() + i * a.itemsize(), a.itemsize());
  return bits;
}

std::string describe(const mx::array& a, size_t i) {
  std::ostringstream s;
  // The width is two hex digits per byte: a float16 element prints four digits.
  s << "0x" << std::hex << std::setw(static_cast<int>(2 * a.itemsize())) << std::setfill('0') << bits_at(a, i);
  if (mx::issubdtype(a.dtype(), mx::floating)) {
    // Half types have no direct host element access here, so the value is cast to float32,
    // flattened and sliced to element i.
    mx::array flat = mx::reshape(mx::astype(a, mx::float32), {-1});
    int at = static_cast<int>(i);
    s << " (" << std::setprecision(9) << mx::slice(flat, {at}, {at + 1}).item<float>() << ")";
  } else if (a.dtype() == mx::uint32) {
    // std::dec restores decimal output after the hex bits above.
    s << " (" << std::dec << a.data<uint32_t>()[i] << ")";
  }
  return s.str();
}

bool is_nan_at(const mx::array& a, size_t i) {
  uint64_t b = bits_at(a, i);
  if (a.dtype() == mx::float32) {
    // A NaN has every exponent bit set and a nonzero mantissa. An infinity, with a zero mantissa,
    // is not counted.
    return (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu) != 0;
  }
  if (a.dtype() == mx::bfloat16) {
    return (b & 0x7F80u) == 0x7F80u && (b & 0x7Fu) != 0;
  }
  if (a.dtype() == mx::float16) {
    return (b & 0x7C00u) == 0x7C00u && (b & 0x3FFu) != 0;
  }
  return false;
}

}  // namespace

OracleFixture load_oracle_fixture(const std::string& name) {
  std::string path = fixture_dir() + "/" + name;
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << "oracle fixture missing: " << path;
    // An empty fixture makes every later at() fail on its own key instead of stopping the test.
    return {};
  }
  auto [arrays, metadata] = mx::load_safetensors(path);
  return {std::move(arrays), std::move(metadata)};
}

mx::array OracleFixture::at(const std::string& key) const {
  auto it = arrays.find(key);
  if (it == arrays.end()) {
    ADD_FAILURE() << "the oracle fixture holds no \"" << key << "\"";
    // The scalar placeholder then fails same_bits on shape, rather than crashing.
    return mx::array(0.0f);
  }
  return it->second;
}

mx::array all_bit_patterns(mx::Dtype dtype) {
  std::vector<uint16_t> bits(65536);
  std::iota(bits.begin(), bits.end(), uint16_t{0});
  return mx::view(mx::array(bits.data(), {65536}, mx::uint16), dtype);
}

::testing::AssertionResult same_bits(const mx::array& ours, const mx::array& oracle, const mx::array* input,
                                     NanBits nans) {
  // Both arrays must be evaluated before their data pointers are read.
  mx::eval(ours, oracle);
  if (ours.dtype() != oracle.dtype() || ours.shape() != oracle.shape()) {
    std::ostringstream s;
    s << "ours is " << ours.dtype() << " of " << ours.size() << " elements, MLX's " << oracle.dtype() << " of "
      << oracle.size();
    return ::testing::AssertionFailure() << s.str();
  }
  std::vector<size_t> differ;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (bits_at(ours, i) == bits_at(oracle, i)) {
      continue;
    }
    if (nans == NanBits::AnyNan && is_nan_at(ours, i) && is_nan_at(oracle, i)) {
      continue;
    }
    differ.push_back(i);
  }
  if (differ.empty()) {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream s;
  s << differ.size() << " of " << ours.size() << " elements differ from MLX's:";
  // At most eight differing elements are listed, however many differ.
  for (size_t k = 0; k < differ.size() && k < 8; ++k) {
    size_t i = differ[k];
    s << "\n  [" << i << "]";
    // The input is shown only when it has one element per output, so index i refers to the same
    // element.
    if (input != nullptr && input->size() == ours.size()) {
      s << " input " << describe(*input, i);
    }
    s << ": ours " << describe(ours, i) << ", MLX " << describe(oracle, i);
  }
  return ::testing::AssertionFailure() << s.str();
}

}  // namespace mlx_test
