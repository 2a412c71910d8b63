/*
 * Checks that Encode writes compact JSON: object keys sorted by byte value, strings escaped,
 * numbers in shortest exact form, one closing line feed. It also checks that Encode gives a false
 * result for NaN, infinities, invalid UTF-8 and nesting past 512 levels. A parsed document must
 * encode back to the expected text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/json.h"

namespace {

using namespace std::string_literals;
using corvane::json::Array;
using corvane::json::Encode;
using corvane::json::Object;
using corvane::json::Parse;
using corvane::json::Value;

TEST(JsonEncode, SortsKeysByBytesWithoutBlanksAndEndsWithOneLineFeed) {
  const Object object{{"b", Value(1)}, {"a", Value("x/y")}};
  EXPECT_EQ(Encode(Value(object)), "{\"a\":\"x\\/y\",\"b\":1}\n");

  // Byte order puts the empty key first, then "Z" (0x5A), then "z" (0x7A), then the key whose
  // first byte is above 0x7F.
  const Object keys{{"\xC3\xA9", Value(1)}, {"z", Value(2)}, {"Z", Value(3)}, {"", Value(4)}};
  EXPECT_EQ(Encode(Value(keys)), "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}\n");

  const Object nested{{"ok", Value(true)},
                      {"result", Value(Object{{"list", Value(Array{Value(), Value(false), Value("")})}})},
                      {"requestId", Value("r")}};
  EXPECT_EQ(Encode(Value(nested)), "{\"ok\":true,\"requestId\":\"r\",\"result\":{\"list\":[null,false,\"\"]}}\n");
  EXPECT_EQ(Encode(Value(Object{})), "{}\n");
  EXPECT_EQ(Encode(Value(Array{})), "[]\n");
}

TEST(JsonEncode, EscapesQuotesBackslashesSlashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c\\/d\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1F"s, "\"\\u0001\\u001f\""},
      {"x\0y"s, "\"x\\u0000y\""},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8E\xB9", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8E\xB9\""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(Encode(Value(Array{Value(text)})), "[" + encoded + "]\n") << testing::PrintToString(text);
  }
}

TEST(JsonEncode, WritesNumbersInTheirShortestExactForm) {
  // Integers keep all their digits. A float prints with the fewest digits that read back to the
  // same float, and a double to the same double. Negative zero loses its sign, and exponents carry
  // a sign and at least two digits, as 1e+21 and 1e-07.
  const std::pair<Value, std::string> cases[] = {
      {Value(0), "0"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(9007199254740993ull), "9007199254740993"},
      {Value(4.0), "4"},
      {Value(-0.0), "0"},
      {Value(-0.0f), "0"},
      {Value(0.2f), "0.2"},
      {Value(0.6f), "0.6"},
      {Value(0.2), "0.2"},
      {Value(1.0 / 3.0), "0.3333333333333333"},
      {Value(1.0f / 3.0f), "0.33333334"},
      {Value(2.5), "2.5"},
      {Value(-60.0), "-60"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-07"},
      {Value(16777216.0f), "16777216"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Encode(Value(Array{value})), "[" + text + "]\n") << text;
  }
}

TEST(JsonEncode, FailsOnNonFiniteNumbersInvalidUTF8AndExcessiveDepth) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value failing[] = {
      Value(Array{Value(std::nan(""))}),
      Value(Array{Value(inf)}),
      Value(Object{{"deep", Value(Array{Value(Array{Value(-inf)})})}}),
      Value(Array{Value(std::numeric_limits<float>::quiet_NaN())}),
      Value(Array{Value("\xFF")}),
      Value(Object{{"\xC0\xAF", Value(1)}}),
  };
  for (const Value& value : failing) {
    EXPECT_FALSE(Encode(value));
  }

  // deep starts at one level and the loop wraps it 511 more times, giving 512 levels, the most
  // Encode accepts; one more wrap makes 513 and fails.
  Value deep{Array{}};
  for (int i = 1; i < 512; ++i) deep = Value(Array{deep});
  EXPECT_TRUE(Encode(deep));
  deep = Value(Array{deep});
  EXPECT_FALSE(Encode(deep));
}

TEST(JsonEncode, ParsedValuesEncodeBackExactly) {
  const auto value = Parse(R"( {"z":[1.5,-0,9223372036854775808,1e2],"a":{"k":"\u00e9\/"},"a":"last"} )");
  ASSERT_TRUE(value);
  // The repeated key "a" keeps only its last value, -0 comes back as 0 and 1e2 as 100.
  EXPECT_EQ(Encode(*value), "{\"a\":\"last\",\"z\":[1.5,0,9223372036854775808,100]}\n");
}

}  // namespace
