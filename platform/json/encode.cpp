/*
 * Serialises a Value recursively. AppendValue dispatches on the type: strings go through
 * AppendString's escaping, numbers through AppendNumber, and containers recurse with a depth
 * count. Any failure returns false up the chain, and Encode then drops the partly built text. Keys
 * come out sorted because Object is a std::map ordered by bytes.
 */
#include <charconv>
#include <cmath>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace corvane::json {
namespace {

bool AppendString(std::string& out, const std::string& text) {
  if (!IsValidUTF8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

template <typename T>
void AppendChars(std::string& out, T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool AppendNumber(std::string& out, const Value& value) {
  // Signed is tried first. The unsigned form then catches integers above the int64 range, such as
  // 2^63.
  if (const auto integer = value.Int64Value()) {
    AppendChars(out, *integer);
    return true;
  }
  if (const auto integer = value.UInt64Value()) {
    AppendChars(out, *integer);
    return true;
  }
  const double number = value.DoubleValue();
  if (!std::isfinite(number)) return false;
  if (number == 0) {
    out.push_back('0');  // also for -0
  } else if (value.IsSinglePrecision()) {
    // to_chars without a format writes the shortest text that reads back to the same value.
    // Casting to float first gives 0.1f as 0.1 rather than 0.10000000149011612.
    AppendChars(out, static_cast<float>(number));
  } else {
    AppendChars(out, number);
  }
  return true;
}

bool AppendValue(std::string& out, const Value& value, std::size_t depth) {
  switch (value.type()) {
    case Type::Null: out += "null"; return true;
    case Type::Boolean: out += value.BooleanValue() ? "true" : "false"; return true;
    case Type::Integer:
    case Type::Float: return AppendNumber(out, value);
    case Type::String: return AppendString(out, *value.AsString());
    case Type::Array: {
      // depth counts the containers already open, starting at 0, so at most kMaxDepth nested
      // containers are written. This matches the parser's limit.
      if (depth >= kMaxDepth) return false;
      out.push_back('[');
      bool first = true;
      for (const Value& element : *value.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendValue(out, element, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Type::Object: {
      if (depth >= kMaxDepth) return false;
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.AsObject()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendString(out, key)) return false;
        out.push_back(':');
        if (!AppendValue(out, member, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> Encode(const Value& value) {
  std::string out;
  if (!AppendValue(out, value, 0)) return std::nullopt;
  out.push_back('\n');
  return out;
}

}  // namespace corvane::json
