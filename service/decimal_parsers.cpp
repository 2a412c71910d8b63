/*
 * Checks decimal strings that must have exactly one spelling. Each parser first rejects signs or
 * leading zeros, then lets std::from_chars parse the digits and check the range. Last, it prints
 * the value back and compares that with the input, so only the canonical form passes.
 */
#include "service/decimal_parsers.h"

#include <charconv>
#include <limits>
#include <string>

bool ParseCanonicalMidiSourceId(std::string_view text) {
  if (text.empty() || text.front() == '+' || text == "-0") return false;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes an optional "-" and digits only, and reports overflow.
  const auto [stop, status] = std::from_chars(text.data(), end, value);
  if (status != std::errc() || stop != end) return false;
  if (value == 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  // This round trip rejects any spelling that from_chars accepts but that is not canonical. For
  // example, "-012" parses to -12 and prints back as "-12", so it fails.
  return std::to_string(value) == text;
}

bool ParseCanonicalUnsignedDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || (text.front() == '0' && text.size() > 1)) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, parsed);
  if (status != std::errc() || stop != end) return false;
  if (std::to_string(parsed) != text) return false;
  value = parsed;
  return true;
}
