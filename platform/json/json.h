// The helper's JSON: a value that keeps what the field readers must tell
// apart (a boolean is never a number; integers stay exact; a floating value
// knows whether its literal had a fraction or exponent), a parser built on
// nlohmann-json, and an encoder of our own with sorted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane::json {

class Value;
using Array = std::vector<Value>;
// std::string orders keys by their UTF-8 bytes, as the encoder writes them.
using Object = std::map<std::string, Value, std::less<>>;

// Deepest nesting of arrays and objects that is parsed or encoded.
inline constexpr std::size_t kMaxDepth = 512;

enum class Type { Null, Boolean, Integer, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : data_(value) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T value)
      : data_(MakeInteger(value)) {}
  Value(double value) : data_(Float{value, false, true}) {}
  // Encoded in the shortest form that gives back the same float.
  Value(float value) : data_(Float{value, true, true}) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(Array value) : data_(std::move(value)) {}
  Value(Object value) : data_(std::move(value)) {}

  // A number literal that did not fit a 64-bit integer or had a fraction or
  // an exponent.
  static Value FromFloatLiteral(double value, bool hasFractionOrExponent) {
    Value result;
    result.data_ = Float{value, false, hasFractionOrExponent};
    return result;
  }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsBoolean() const { return type() == Type::Boolean; }
  bool IsNumber() const { return type() == Type::Integer || type() == Type::Float; }
  bool IsInteger() const { return type() == Type::Integer; }
  bool IsString() const { return type() == Type::String; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsObject() const { return type() == Type::Object; }

  // False unless the value is the boolean true.
  bool BooleanValue() const;
  // A number as a 64-bit float (integers rounded to nearest); 0 otherwise.
  double DoubleValue() const;
  // The exact integer when the value is an integer that fits.
  std::optional<std::int64_t> Int64Value() const;
  std::optional<std::uint64_t> UInt64Value() const;
  // True for a floating value whose literal had a fraction or an exponent
  // (and for every floating value built in code).
  bool HasFractionOrExponent() const;
  bool IsSinglePrecision() const;

  const std::string* AsString() const { return std::get_if<std::string>(&data_); }
  const Array* AsArray() const { return std::get_if<Array>(&data_); }
  Array* AsArray() { return std::get_if<Array>(&data_); }
  const Object* AsObject() const { return std::get_if<Object>(&data_); }
  Object* AsObject() { return std::get_if<Object>(&data_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct Integer {
    bool negative = false;
    std::uint64_t bits = 0;  // the value's two's complement when negative
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  template <typename T>
  static Integer MakeInteger(T value) {
    if constexpr (std::is_signed_v<T>) {
      return Integer{value < 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
    } else {
      return Integer{false, static_cast<std::uint64_t>(value)};
    }
  }
  struct Float {
    double value = 0;
    bool single = false;
    bool fractionOrExponent = true;
    friend bool operator==(const Float&, const Float&) = default;
  };
  std::variant<std::monostate, bool, Integer, Float, std::string, Array, Object> data_;
};

// The member under key, or null when the key is absent.
const Value* Find(const Object& object, std::string_view key);

// Parses one JSON text. Only an array or an object is accepted at the top;
// nesting deeper than kMaxDepth, invalid UTF-8 and NUL bytes outside escapes
// are refused. A key given twice keeps its last value.
std::optional<Value> Parse(std::string_view text);

// Compact JSON with keys sorted by their UTF-8 bytes, "/" written as "\/",
// non-ASCII characters as plain UTF-8 and control characters escaped,
// followed by one line feed. Nothing when a number is not finite, a string
// is not valid UTF-8 or the nesting is deeper than kMaxDepth.
std::optional<std::string> Encode(const Value& value);

}  // namespace corvane::json
