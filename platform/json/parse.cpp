#include <nlohmann/json.hpp>

#include <exception>
#include <vector>

#include "platform/json/json.h"

namespace corvane::json {
namespace {

// Builds the value from nlohmann-json's events with an explicit stack, so
// nesting costs no recursion; refusing a container past kMaxDepth stops the
// parse there.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  std::optional<Value> Take() {
    if (!complete_) return std::nullopt;
    return std::move(root_);
  }

  bool null() { return Add(Value()) != nullptr; }
  bool boolean(bool value) { return Add(Value(value)) != nullptr; }
  bool number_integer(std::int64_t value) { return Add(Value(value)) != nullptr; }
  bool number_unsigned(std::uint64_t value) { return Add(Value(value)) != nullptr; }
  bool number_float(double value, const std::string& literal) {
    const bool fractionOrExponent = literal.find_first_of(".eE") != std::string::npos;
    return Add(Value::FromFloatLiteral(value, fractionOrExponent)) != nullptr;
  }
  bool string(std::string& value) { return Add(Value(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return Open(Value(Object{})); }
  bool key(std::string& key) {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value(Array{})); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Level {
    Value* container;
    std::string key;  // the key the next member of an object goes under
  };

  // Places a value in the innermost open container; the top level takes
  // only an array or an object.
  Value* Add(Value value) {
    if (stack_.empty()) {
      if (started_ || !(value.IsArray() || value.IsObject())) return nullptr;
      started_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Level& level = stack_.back();
    if (Array* array = level.container->AsArray()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    Object& object = *level.container->AsObject();
    // A repeated key keeps its last value.
    Value& slot = object[level.key];
    slot = std::move(value);
    return &slot;
  }

  bool Open(Value container) {
    if (stack_.size() >= kMaxDepth) return false;
    Value* placed = Add(std::move(container));
    if (placed == nullptr) return false;
    stack_.push_back(Level{placed, {}});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  Value root_;
  std::vector<Level> stack_;
  bool started_ = false;
  bool complete_ = false;
};

}  // namespace

std::optional<Value> Parse(std::string_view text) {
  // nlohmann-json reads a NUL byte as the end of its input; in JSON text a
  // raw NUL is never valid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Builder builder;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.Take();
}

}  // namespace corvane::json
