/*
 * Reads typed views out of a JSON value held in a variant of booleans, integers stored as 64 bits
 * with a negative flag, and floats with their flags; each accessor returns false, zero or nullopt
 * when the variant holds another kind.
 */
#include "platform/json/json.h"

namespace corvane::json {

bool Value::BooleanValue() const {
  const bool* value = std::get_if<bool>(&data_);
  return value != nullptr && *value;
}

double Value::DoubleValue() const {
  if (const Integer* integer = std::get_if<Integer>(&data_)) {
    // A negative integer's bits are read as two's complement, so all-ones bits with the flag set
    // give -1.0.
    return integer->negative ? static_cast<double>(static_cast<std::int64_t>(integer->bits))
                             : static_cast<double>(integer->bits);
  }
  if (const Float* number = std::get_if<Float>(&data_)) return number->value;
  return 0;
}

std::optional<std::int64_t> Value::Int64Value() const {
  const Integer* integer = std::get_if<Integer>(&data_);
  if (integer == nullptr) return std::nullopt;
  // Only non-negative values above INT64_MAX fail; negative bits convert back to their signed
  // value.
  if (!integer->negative && integer->bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(integer->bits);
}

std::optional<std::uint64_t> Value::UInt64Value() const {
  const Integer* integer = std::get_if<Integer>(&data_);
  if (integer == nullptr || integer->negative) return std::nullopt;
  return integer->bits;
}

bool Value::HasFractionOrExponent() const {
  const Float* number = std::get_if<Float>(&data_);
  return number != nullptr && number->fractionOrExponent;
}

bool Value::IsSinglePrecision() const {
  const Float* number = std::get_if<Float>(&data_);
  return number != nullptr && number->single;
}

const Value* Find(const Object& object, std::string_view key) {
  const auto found = object.find(key);
  // The pointer refers into the object itself.
  return found == object.end() ? nullptr : &found->second;
}

}  // namespace corvane::json
