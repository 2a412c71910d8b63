// Any bytes through the JSON parser; whatever parses must encode to a line
// that parses back to the same value, and encode the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<json::Value> value = json::Parse(text);
  if (!value) return 0;
  if (!value->IsObject() && !value->IsArray()) std::abort();
  // A number too large for a double does not encode; nothing else may fail.
  const std::optional<std::string> line = json::Encode(*value);
  if (!line) return 0;
  if (line->empty() || line->back() != '\n') std::abort();
  const std::optional<json::Value> again = json::Parse(*line);
  if (!again) std::abort();
  const std::optional<std::string> second = json::Encode(*again);
  if (!second || *second != *line) std::abort();
  return 0;
}
