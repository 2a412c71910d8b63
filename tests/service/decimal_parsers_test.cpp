/*
 * Checks the two canonical decimal parsers against tables of texts. ParseCanonicalUnsignedDecimal
 * must accept only plain digits with no leading zero that fit in 64 bits, and leave its output
 * untouched when it refuses. ParseCanonicalMidiSourceId must accept only nonzero signed 32-bit
 * values, with no plus sign, no leading zeros and no trailing bytes.
 */
#include "service/decimal_parsers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ParseCanonicalUnsignedDecimal, AcceptsPlainDigitsThatFit64Bits) {
  // UINT64_MAX is accepted and one past it is refused. A single "0" is canonical, but "00" and
  // "-0" are not. A trailing NUL, a space, a decimal point or an exponent each makes the text
  // non-canonical.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"9007199254740993", 9007199254740993u},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\0"s, std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // 42 acts as a sentinel. A refused text must leave value at 42, so value_or(42) covers both
    // outcomes in one expectation.
    std::uint64_t value = 42;
    EXPECT_EQ(ParseCanonicalUnsignedDecimal(text, value), expected.has_value());
    EXPECT_EQ(value, expected.value_or(42));
  }
}

TEST(ParseCanonicalMidiSourceId, AcceptsNonZeroSigned32BitValuesInPlainDecimal) {
  // Both ends of the int32 range pass and one past either end fails. Zero in any spelling, a lone
  // or doubled minus, and hex are all refused.
  const std::pair<std::string, bool> cases[] = {
      {"1", true},     {"-1", true},          {"2147483647", true},   {"-2147483648", true},
      {"0", false},    {"-0", false},         {"-00", false},         {"01", false},
      {"+1", false},   {"2147483648", false}, {"-2147483649", false}, {"9223372036854775808", false},
      {"1 ", false},   {"", false},           {"-", false},           {"--1", false},
      {"1\0"s, false}, {"0x10", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(ParseCanonicalMidiSourceId(text), accepted) << testing::PrintToString(text);
  }
}

}  // namespace
