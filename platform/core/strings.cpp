/*
 * Validates and trims UTF-8 by decoding one code point at a time with DecodeOne. DecodeOne checks
 * the lead byte's range, a per-lead range for the second byte and the continuation bits of the
 * rest. IsValidUTF8 walks a whole string with it, and both conversions reject text that fails it.
 * The trimmer decodes as it scans, so it classifies whole code points rather than bytes.
 */
#include "platform/core/strings.h"

#include <cstdint>

namespace {

// Decodes one code point at text[pos]; returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8.
std::size_t DecodeOne(std::string_view text, std::size_t pos, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  // Continuation bytes normally lie in 0x80 to 0xBF. Some leads narrow the second byte's range, so
  // E0 80 80, an overlong zero, fails the second-byte check.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  const unsigned char second = byte(pos + 1);
  if (second < low || second > high) return 0;
  // The lead keeps only its payload bits: 0x7F >> length is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For C3 A9 this gives 0x03 << 6 | 0x29, which is U+00E9.
  char32_t value = lead & (0x7F >> length);
  value = (value << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  codePoint = value;
  return length;
}

bool IsWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool IsValidUTF8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t codePoint = 0;
    const std::size_t length = DecodeOne(bytes, pos, codePoint);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::optional<std::string> ToNSString(std::string_view bytes) {
  if (!IsValidUTF8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string ToUTF8(std::string_view text) {
  if (!IsValidUTF8(text)) return {};
  // When there is no NUL, find gives npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find('\0')));
}

std::string TrimWhitespaceAndNewlines(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t codePoint = 0;
    const std::size_t length = DecodeOne(text, pos, codePoint);
    // A bad sequence anywhere returns the input untouched, even after leading white space was
    // already seen.
    if (length == 0) return std::string(text);
    if (!IsWhitespaceOrNewline(codePoint)) {
      if (first == text.size()) first = pos;
      end = pos + length;
    }
    pos += length;
  }
  // first starts at the size and end at 0, so empty or all-white text leaves first >= end and
  // gives an empty string.
  if (first >= end) return {};
  return std::string(text.substr(first, end - first));
}
