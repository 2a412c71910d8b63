/*
 * Reads typed members out of parsed JSON objects for the manifest code, failing with "<key> is
 * invalid" when a member is missing, of the wrong kind or out of range. Numbers accept booleans as
 * 1 and 0 throughout. Integers also accept whole floating values and saturate at the int64 range
 * before the minimum is checked. The Rect reader builds on these range-checked readers.
 * colorFromHex works on code points, so its length check and white-space skipping count characters
 * as a UTF-16 string would rather than bytes.
 */
#include "export/audiogram/json_readers.h"

#include <cmath>
#include <limits>
#include <vector>

#include "export/audiogram/failure.h"

namespace audiogram {
namespace {

[[noreturn]] void failInvalid(const std::string& key) { fail(key + " is invalid"); }

// Fails also when the holder is not an object, so callers can pass any value without checking its
// kind first.
const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object()) failInvalid(key);
  auto found = object.find(key);
  if (found == object.end()) failInvalid(key);
  return *found;
}

// Clamps before the cast, since casting a double outside int64's range is undefined; the bound
// 9223372036854775807.0 rounds to 2^63, so for instance 1e19 returns the int64 maximum.
int64_t saturatedInteger(double value) {
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Code points of a UTF-8 string; the strings come from the JSON parser, which
// accepts only valid UTF-8.
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length and its payload bits, e.g. bytes C3 A9: lead 0xC3 is
    // below 0xE0, so length 2, and (0x03 << 6) | 0x29 yields U+00E9; the inner bound stops at the
    // end of the string.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

size_t utf16Length(const std::vector<char32_t>& points) {
  size_t length = 0;
  // Code points above U+FFFF take a surrogate pair, e.g. U+1F600 counts 2, so this is the length a
  // UTF-16 string would report.
  for (char32_t point : points) length += point > 0xFFFF ? 2 : 1;
  return length;
}

// The white space and line ends a Foundation scanner skips by default.
bool isScannerSpace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace

bool isJsonNumber(const Json& value) { return value.is_number() || value.is_boolean(); }

double jsonNumber(const Json& value) {
  // true reads as 1.0 and false as 0.0, matching isJsonNumber, which accepts booleans.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

double numberValue(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!isJsonNumber(value)) failInvalid(key);
  return jsonNumber(value);
}

int64_t integerValue(const Json& object, const std::string& key, int64_t minimum) {
  // numberValue rejects missing and non-numeric members first; the second lookup then picks the
  // conversion by the stored kind.
  double number = numberValue(object, key);
  const Json& value = member(object, key);
  int64_t result = 0;
  // Signed and unsigned integers are read exactly and an unsigned value above the int64 maximum
  // saturates; anything else, a float or a boolean, must be finite and whole, so 3.0 and true give
  // 3 and 1 while 2.5 fails.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    result = value.get<int64_t>();
  } else if (value.is_number_unsigned()) {
    uint64_t unsignedValue = value.get<uint64_t>();
    result = unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(unsignedValue);
  } else {
    if (!std::isfinite(number) || number != std::floor(number)) failInvalid(key);
    result = saturatedInteger(number);
  }
  // The range check comes after conversion, e.g. with minimum 1 both 0 and -1e30 fail.
  if (result < minimum) failInvalid(key);
  return result;
}

double doubleValue(const Json& object, const std::string& key, double minimum, double maximum) {
  double number = numberValue(object, key);
  // Bounds are inclusive; isfinite rejects NaN, which would otherwise pass both comparisons.
  if (!std::isfinite(number) || number < minimum || number > maximum) failInvalid(key);
  return number;
}

std::string stringValue(const Json& object, const std::string& key, bool allowEmpty) {
  const Json& value = member(object, key);
  if (!value.is_string()) failInvalid(key);
  const std::string& text = value.get_ref<const std::string&>();
  // allowEmpty decides whether "" is accepted; the returned string is a copy of the member.
  if (text.empty() && !allowEmpty) failInvalid(key);
  return text;
}

const Json& arrayValue(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_array()) failInvalid(key);
  return value;
}

const Json& dictionaryValue(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_object()) failInvalid(key);
  return value;
}

// Position may be 0 but width and height must be at least 1; each value is capped at 10000 pixels.
Rect rectFromManifest(const Json& object) {
  Rect rect;
  rect.x = doubleValue(object, "x", 0, 10000);
  rect.y = doubleValue(object, "y", 0, 10000);
  rect.width = doubleValue(object, "width", 1, 10000);
  rect.height = doubleValue(object, "height", 1, 10000);
  return rect;
}

Color colorFromHex(const std::string& text) {
  static const char* kInvalid = "Audiogram palette color is invalid";
  std::vector<char32_t> points = codePoints(text);
  // The text must be "#" and six more UTF-16 units, e.g. "#FF8000"; a length of 7 guarantees
  // points[0] exists.
  if (utf16Length(points) != 7 || points[0] != '#') fail(kInvalid);
  // Read like a scanner's hexadecimal integer: leading white space, an optional
  // "0x", at least one digit, and nothing but white space after it.
  size_t i = 1;
  while (i < points.size() && isScannerSpace(points[i])) ++i;
  // The prefix is skipped only when a hex digit follows it, so "#0x00FF" reads the four digits
  // 00FF.
  if (i + 2 < points.size() && points[i] == '0' && (points[i + 1] == 'x' || points[i + 1] == 'X') &&
      hexDigit(points[i + 2]) >= 0) {
    i += 2;
  }
  uint32_t value = 0;
  size_t digits = 0;
  // At most six digits fit after the "#", so value never exceeds 24 bits.
  while (i < points.size() && hexDigit(points[i]) >= 0) {
    value = (value << 4) | static_cast<uint32_t>(hexDigit(points[i]));
    ++i;
    ++digits;
  }
  while (i < points.size() && isScannerSpace(points[i])) ++i;
  if (digits == 0 || i != points.size()) fail(kInvalid);
  Color color;
  // Each byte scales to 0..1, e.g. 0xFF8000 gives red 1, green 128/255 ≈ 0.502 and blue 0.
  color.red = static_cast<double>((value >> 16) & 0xFF) / 255.0;
  color.green = static_cast<double>((value >> 8) & 0xFF) / 255.0;
  color.blue = static_cast<double>(value & 0xFF) / 255.0;
  return color;
}

}  // namespace audiogram
