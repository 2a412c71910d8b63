/*
 * Checks Parse: it accepts only a complete array or object with optional surrounding whitespace.
 * Strings must be valid UTF-8 without raw control characters or lone surrogate escapes, and it
 * refuses numbers outside the grammar or too large for a double. Accepted documents keep integers
 * exact, record whether a number had a fraction or exponent, and keep the last of repeated keys.
 * Nesting stops at 512 levels. Results are read through Find, AsObject, AsArray and the typed
 * accessors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/json.h"

namespace {

using namespace std::string_literals;
using corvane::json::Array;
using corvane::json::Find;
using corvane::json::Object;
using corvane::json::Parse;
using corvane::json::Type;
using corvane::json::Value;

// Builds depth copies of open, then inner, then depth copies of close; Nested(2, "[", "]") gives
// "[[]]".
std::string Nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, AcceptsOnlyAWholeArrayOrObject) {
  // Bare scalars are refused as whole documents, and a NUL byte anywhere, even after a complete
  // object, makes the text invalid.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {"[]", true},
      {"[1]", true},
      {" \t\r\n{}\r\n ", true},
      {"42", false},
      {"\"text\"", false},
      {"null", false},
      {"true", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{} x", false},
      {"{}{}", false},
      {"{}\0"s, false},
      {"{}\0{\"a\":1}"s, false},
      {"{\"a\":\"b\0c\"}"s, false},
      {"{\"a\":\"line\nbreak\"}", false},
      {"{\"a\":\"cr\r\"}", false},
      {"{'a':1}", false},
      {"{\"a\":NaN}", false},
      {"{\"a\":Infinity}", false},
      {"{\"a\":1e400}", false},
      {"{\"a\":01}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":+1}", false},
      {"// comment\n{}", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(Parse(text).has_value(), accepted) << testing::PrintToString(text);
  }
}

TEST(JsonParse, RefusesInvalidUTF8AndLoneSurrogates) {
  // An escaped surrogate pair decodes to one code point; either half on its own is refused,
  // including a low half followed by a plain character.
  const std::pair<std::string, bool> cases[] = {
      {"{\"a\":\"\xC3\xA9\"}", true},
      {"{\"\xE2\x82\xAC\":1}", true},
      {"{\"a\":\"\\ud83c\\udfb9\"}", true},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\xC0\xAF\"}", false},      // overlong "/"
      {"{\"a\":\"\xED\xA0\x80\"}", false},  // encoded surrogate
      {"{\"a\":\"\xC3\"}", false},          // truncated sequence
      {"{\"\xFE\":1}", false},
      {"{\"a\":\"\\ud800\"}", false},
      {"{\"a\":\"\\udc00x\"}", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(Parse(text).has_value(), accepted) << testing::PrintToString(text);
  }
}

TEST(JsonParse, KeepsEscapedNulAndDecodesEscapes) {
  const auto value = Parse(R"({"a":"x\u0000y","b":"\ud83c\udfb9\/\n"})");
  ASSERT_TRUE(value);
  const Object& object = *value->AsObject();
  EXPECT_EQ(*Find(object, "a")->AsString(), "x\0y"s);
  EXPECT_EQ(*Find(object, "b")->AsString(), "\xF0\x9F\x8E\xB9/\n");
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValue) {
  const auto value = Parse(R"({"a":1,"b":true,"a":{"x":[1,2]},"a":[3]})");
  ASSERT_TRUE(value);
  const Object& object = *value->AsObject();
  // The three "a" entries collapse into one, so only "a" and "b" remain; Find returns nullptr for
  // an absent key.
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(*Find(object, "a"), Value(Array{Value(3)}));
  EXPECT_EQ(Find(object, "missing"), nullptr);
}

TEST(JsonParse, BooleansAndNullAreNotNumbers) {
  const auto value = Parse(R"([true,false,null,0])");
  ASSERT_TRUE(value);
  const Array& array = *value->AsArray();
  EXPECT_EQ(array[0].type(), Type::Boolean);
  EXPECT_TRUE(array[0].BooleanValue());
  EXPECT_FALSE(array[0].IsNumber());
  EXPECT_FALSE(array[1].IsNumber());
  EXPECT_FALSE(array[1].BooleanValue());
  EXPECT_TRUE(array[2].IsNull());
  EXPECT_TRUE(array[3].IsNumber());
  EXPECT_FALSE(array[3].BooleanValue());
}

// Expected reading of one literal: its Type, the int64 and uint64 views (nullopt when they don't
// apply), the double view and whether the literal had a fraction or exponent.
struct NumberCase {
  std::string literal;
  Type type;
  std::optional<std::int64_t> int64;
  std::optional<std::uint64_t> uint64;
  double asDouble;
  bool fractionOrExponent;
};

TEST(JsonParse, KeepsIntegersExactAndMarksFractionsAndExponents) {
  // A literal without fraction or exponent is an Integer while it fits int64 or uint64.
  // 18446744073709551616 (one past UINT64_MAX) and -9223372036854775809 (one below INT64_MIN) fall
  // back to Float with the flag still false. The double view rounds, so 9007199254740993 reads as
  // 9007199254740992.0. "-0" is integer zero with a positive double, while "-0.0" keeps its sign.
  // 1E-400 underflows to 0 and is accepted, unlike 1e400.
  const NumberCase cases[] = {
      {"0", Type::Integer, 0, 0u, 0.0, false},
      {"-0", Type::Integer, 0, 0u, 0.0, false},
      {"-0.0", Type::Float, std::nullopt, std::nullopt, -0.0, true},
      {"1.0", Type::Float, std::nullopt, std::nullopt, 1.0, true},
      {"1e2", Type::Float, std::nullopt, std::nullopt, 100.0, true},
      {"50.5", Type::Float, std::nullopt, std::nullopt, 50.5, true},
      {"-7", Type::Integer, -7, std::nullopt, -7.0, false},
      {"9007199254740991", Type::Integer, 9007199254740991, 9007199254740991u, 9007199254740991.0, false},
      {"9007199254740993", Type::Integer, 9007199254740993, 9007199254740993u, 9007199254740992.0, false},
      {"9223372036854775807", Type::Integer, INT64_MAX, 9223372036854775807u, 9223372036854775808.0, false},
      {"9223372036854775808", Type::Integer, std::nullopt, 9223372036854775808u, 9223372036854775808.0, false},
      {"18446744073709551615", Type::Integer, std::nullopt, UINT64_MAX, 18446744073709551616.0, false},
      {"18446744073709551616", Type::Float, std::nullopt, std::nullopt, 18446744073709551616.0, false},
      {"-9223372036854775808", Type::Integer, INT64_MIN, std::nullopt, -9223372036854775808.0, false},
      {"-9223372036854775809", Type::Float, std::nullopt, std::nullopt, -9223372036854775808.0, false},
      {"1E-400", Type::Float, std::nullopt, std::nullopt, 0.0, true},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto value = Parse("[" + c.literal + "]");
    ASSERT_TRUE(value);
    const Value& number = value->AsArray()->front();
    EXPECT_EQ(number.type(), c.type);
    EXPECT_TRUE(number.IsNumber());
    EXPECT_EQ(number.Int64Value(), c.int64);
    EXPECT_EQ(number.UInt64Value(), c.uint64);
    EXPECT_EQ(number.DoubleValue(), c.asDouble);
    // EXPECT_EQ treats 0.0 and -0.0 as equal doubles, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(number.DoubleValue()), std::signbit(c.asDouble));
    EXPECT_EQ(number.HasFractionOrExponent(), c.fractionOrExponent);
  }
}

TEST(JsonParse, CapsNestingAt512Levels) {
  // 512 arrays are the limit. Each {"a": wrapper adds one level, so 511 of them around the inner
  // {} make 512, and 512 of them make 513.
  EXPECT_TRUE(Parse(Nested(512, "[", "]")));
  EXPECT_FALSE(Parse(Nested(513, "[", "]")));
  EXPECT_TRUE(Parse(Nested(511, "{\"a\":", "}", "{}")));
  EXPECT_FALSE(Parse(Nested(512, "{\"a\":", "}", "{}")));
  // Each "[{\"a\":" adds two levels, so 513 copies reach 1026.
  EXPECT_FALSE(Parse(Nested(513, "[{\"a\":", "}]")));
  // Hostile depth, unterminated and terminated, ends without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(200000, '[')));
  EXPECT_FALSE(Parse(Nested(100000, "[", "]")));
}

TEST(JsonParse, ManyKeysInReverseOrder) {
  // Keys arrive from k9999 down to k0, the reverse of sorted order.
  std::string text = "{";
  for (int i = 9999; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 0 ? "," : "}");
  }
  const auto value = Parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->AsObject()->size(), 10000u);
  EXPECT_EQ(Find(*value->AsObject(), "k0")->Int64Value(), 0);
}

}  // namespace
