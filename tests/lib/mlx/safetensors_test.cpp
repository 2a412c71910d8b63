/*
 * Checks load_safetensors and save_safetensors against reference files written by MLX and against
 * hand-built files. make_file lays out the format: an 8-byte little-endian header length, the JSON
 * header, then the data bytes. The round-trip test reloads what it saved and compares dtype, shape
 * and raw bytes. The writer test compares exact file bytes. The hostile-file cases write each file
 * to the same temporary path and look for a substring in the loader's error message. All files go
 * through the one process-wide temporary directory from reference.h.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;
using mlx_test::values;

namespace {

// Every test shares one directory, so two tests using the same name overwrite each other's file.
std::string path_in_temp(const std::string& name) { return mlx_test::temp_dir() + "/" + name; }

// A safetensors file with the given header text and data bytes.
std::string make_file(const std::string& header, const std::string& data, uint64_t declared_length) {
  // The length is written byte by byte, least significant first. For example, a declared_length of
  // 4096 gives bytes 0, 16, 0, 0, 0, 0, 0, 0. The length may differ from the real header size,
  // which is how the bad-length cases are built.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((declared_length >> (8 * i)) & 0xFF);
  }
  return bytes + header + data;
}

// Declares the true header size, giving a well-formed prefix.
std::string make_file(const std::string& header, const std::string& data) {
  return make_file(header, data, header.size());
}

// Returns the message of whatever the load throws. If the load succeeds it returns an empty
// string, and the caller's substring search on it fails.
std::string load_error(const std::string& bytes) {
  std::string path = path_in_temp("hostile.safetensors");
  mlx_test::write_file(path, bytes);
  try {
    mx::load_safetensors(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// dtype and shape are checked first, so both nbytes agree before memcmp runs. Both arrays must
// already be evaluated and laid out contiguously.
bool same_bytes(const mx::array& a, const mx::array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::memcmp(a.data<char>(), b.data<char>(), a.nbytes()) == 0;
}

}  // namespace

TEST(Safetensors, ReferenceStateFilesLoadAndRoundTrip) {
  for (const char* name : {"state_all_dtypes", "state_cache", "state_with_metadata"}) {
    std::string ref = mlx_test::reference_file("samples/" + std::string(name) + ".safetensors");
    auto [arrays, metadata] = mx::load_safetensors(ref);
    ASSERT_FALSE(arrays.empty()) << name;
    // The name has no .safetensors suffix, so the save appends one; that is why the reload on the
    // next lines adds it.
    std::string out = path_in_temp(name);  // the suffix is added
    mx::save_safetensors(out, arrays, metadata);
    auto [again, meta_again] = mx::load_safetensors(out + ".safetensors");
    EXPECT_EQ(meta_again, metadata);
    ASSERT_EQ(again.size(), arrays.size());
    for (auto& [k, v] : arrays) {
      EXPECT_TRUE(same_bytes(v, again.at(k))) << name << " " << k;
    }
  }
  // Beyond the round trip, spot-checks known contents of two reference files.
  auto [arrays, metadata] = mx::load_safetensors(mlx_test::reference_file("samples/state_with_metadata.safetensors"));
  EXPECT_EQ(metadata.at("model_version"), "7");
  EXPECT_EQ(values<int32_t>(arrays.at("b")).size(), 1u);
  auto [cache, unused] = mx::load_safetensors(mlx_test::reference_file("samples/state_cache.safetensors"));
  EXPECT_EQ(values<float>(cache.at("transposed_view")), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // The stored key must equal a freshly made key(2024) element for element.
  EXPECT_EQ(values<uint32_t>(cache.at("rng_key")), values<uint32_t>(mx::random::key(2024)));
}

TEST(Safetensors, WritesMlxHeaderAndSuffixRule) {
  std::string empty = path_in_temp("empty");
  // An empty map still writes a header, with null metadata and no data bytes.
  mx::save_safetensors(empty, {});
  EXPECT_EQ(mlx_test::read_file(empty + ".safetensors"), make_file("{\"__metadata__\":null}", ""));

  // The name already ends in .safetensors, so nothing is appended and read_file uses it as is.
  std::string named = path_in_temp("x.safetensors");
  mx::save_safetensors(named, {{"a", mx::array({1.0f, 2.0f})}}, {{"k", "v"}});
  // Metadata comes first, and each entry's fields are in alphabetical order. data_offsets [0,8]
  // spans two 4-byte float32 values.
  const std::string header =
      "{\"__metadata__\":{\"k\":\"v\"},\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\",\"shape\":[2]}}";
  // The expected data is the floats' raw bytes in host order, compared byte for byte with the
  // file.
  float data[2] = {1.0f, 2.0f};
  EXPECT_EQ(mlx_test::read_file(named), make_file(header, std::string(reinterpret_cast<char*>(data), 8)));

  // Views are saved in logical order.
  mx::array t = mx::transpose(mx::reshape(mx::arange(6.0f), {2, 3}));
  mx::save_safetensors(named, {{"t", t}});
  EXPECT_EQ(values<float>(mx::load_safetensors(named).first.at("t")), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // Saving rejects float64 and zero-element arrays with invalid_argument. A directory that cannot
  // be opened gives runtime_error instead.
  EXPECT_THROW(mx::save_safetensors(named, {{"d", mx::array(1.0, mx::float64)}}), std::invalid_argument);
  EXPECT_THROW(mx::save_safetensors(named, {{"z", mx::zeros({0})}}), std::invalid_argument);
  EXPECT_THROW(mx::save_safetensors(path_in_temp("no/such/dir/f"), {}), std::runtime_error);
}

TEST(Safetensors, HostileFilesFailWithClearErrors) {
  // A valid entry: two float32 values in exactly 8 data bytes. It is used where only the data
  // section is wrong.
  const std::string ok_entry = "\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\",\"shape\":[2]}";
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Each message needs only to appear somewhere in the error. The huge shape's element count is
  // too large, so it is caught as an offset mismatch rather than by an allocation.
  const Case cases[] = {
      {"too short for a length", std::string(5, '\0'), "Invalid json header length"},
      {"zero header length", make_file("", "", 0), "Invalid json header length"},
      {"header beyond the file", make_file("{}", "", 4096), "The JSON header is 4096 bytes long"},
      {"header not an object", make_file("[1,2]", ""), "Invalid json metadata"},
      {"header not json", make_file("{\"a\":", ""), "parse_error"},
      {"unknown dtype",
       make_file("{\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F64\",\"shape\":[1]}}", std::string(8, 0)),
       "[safetensor] unsupported dtypeF64"},
      {"three offsets",
       make_file("{\"a\":{\"data_offsets\":[0,4,8],\"dtype\":\"F32\",\"shape\":[2]}}", std::string(8, 0)),
       "data_offsets must have exactly 2 entries but has 3"},
      {"count does not match bytes",
       make_file("{\"a\":{\"data_offsets\":[0,4],\"dtype\":\"F32\",\"shape\":[2]}}", std::string(8, 0)),
       "invalid data offsets (0, 4). Expecting 8 bytes."},
      {"end before begin",
       make_file("{\"a\":{\"data_offsets\":[8,0],\"dtype\":\"F32\",\"shape\":[2]}}", std::string(8, 0)),
       "invalid data offsets (8, 0)"},
      {"truncated data", make_file("{" + ok_entry + "}", std::string(4, 0)), "exceeding the size of the file"},
      {"offsets past the end",
       make_file("{\"a\":{\"data_offsets\":[1000000,1000008],\"dtype\":\"F32\",\"shape\":[2]}}", std::string(8, 0)),
       "exceeding the size of the file"},
      {"huge shape",
       make_file("{\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\",\"shape\":[2147483647,2147483647,4]}}",
                 std::string(8, 0)),
       "invalid data offsets"},
      {"negative dimension",
       make_file("{\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\",\"shape\":[-2]}}", std::string(8, 0)),
       "invalid shape"},
      {"missing shape", make_file("{\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\"}}", std::string(8, 0)),
       "'shape' not found"},
      {"non-string metadata", make_file("{\"__metadata__\":{\"k\":1}}", ""), "type must be string"},
  };
  // Every case is checked even after one fails, and each failure names its case and the text
  // actually received.
  for (const auto& c : cases) {
    std::string err = load_error(c.bytes);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": got \"" << err << "\"";
  }
}

// b reuses the last 4 bytes of a's data, offsets 4 to 8, and the header ends in padding spaces;
// both load without error.
TEST(Safetensors, OverlappingAndPaddedFilesLoadSafely) {
  std::string data(8, '\0');
  float v[2] = {1.5f, -2.0f};
  std::memcpy(data.data(), v, 8);
  std::string header =
      "{\"a\":{\"data_offsets\":[0,8],\"dtype\":\"F32\",\"shape\":[2]},"
      "\"b\":{\"data_offsets\":[4,8],\"dtype\":\"F32\",\"shape\":[1]}}   ";
  std::string path = path_in_temp("overlap.safetensors");
  mlx_test::write_file(path, make_file(header, data));
  // A header without __metadata__ gives an empty metadata map.
  auto [arrays, metadata] = mx::load_safetensors(path);
  EXPECT_EQ(values<float>(arrays.at("a")), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(values<float>(arrays.at("b")), (std::vector<float>{-2.0f}));
  EXPECT_TRUE(metadata.empty());
}
