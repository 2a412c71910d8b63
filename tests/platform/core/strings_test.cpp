#include "platform/core/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string bytes;
  bool valid;
};

TEST(Utf8Validation, AcceptsWellFormedAndRefusesMalformedSequences) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\0b"s, true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x8E\xB9", true},   // U+1F3B9
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\x80", false},              // lone continuation byte
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},      // truncated at the end
      {"\xE2\x28\xAC", false},  // bad continuation
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(ToNSString(c.bytes).has_value(), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(ToNSString, KeepsEveryByteOfValidText) { EXPECT_EQ(ToNSString("a\0b"s), "a\0b"s); }

TEST(ToUTF8, StopsAtTheFirstNulAndEmptiesInvalidText) {
  EXPECT_EQ(ToUTF8("piano"), "piano");
  EXPECT_EQ(ToUTF8("ab\0cd"s), "ab");
  EXPECT_EQ(ToUTF8("\0cd"s), "");
  EXPECT_EQ(ToUTF8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ToUTF8("ok\xFF"), "");
}

TEST(TrimWhitespaceAndNewlines, RemovesUnicodeBlanksAndLineBreaksAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  strings  ", "strings"},
      {"\t\r\n piano \n", "piano"},
      {"a b", "a b"},
      {"", ""},
      {" \n\t\v\f\r ", ""},
      {"\xC2\xA0x\xC2\xA0", "x"},          // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},  // ideographic space, line separator
      {"\xC2\x85x\xE2\x80\x89", "x"},      // next line, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\0 "s, "x\0"s},                   // NUL is not white space
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(TrimWhitespaceAndNewlines(input), expected) << testing::PrintToString(input);
  }
}

}  // namespace
