#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace audiogram {

using Json = nlohmann::json;

// Top-down rectangle in pixels of the output frame.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Opaque device RGB colour, components 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// Each reader fails with "<key> is invalid".
double numberValue(const Json& object, const std::string& key);
int64_t integerValue(const Json& object, const std::string& key, int64_t minimum);
double doubleValue(const Json& object, const std::string& key, double minimum, double maximum);
std::string stringValue(const Json& object, const std::string& key, bool allowEmpty);
const Json& arrayValue(const Json& object, const std::string& key);
const Json& dictionaryValue(const Json& object, const std::string& key);

Rect rectFromManifest(const Json& object);
Color colorFromHex(const std::string& text);

// A JSON value read as a number: numbers, and booleans as 1 and 0.
bool isJsonNumber(const Json& value);
double jsonNumber(const Json& value);

}  // namespace audiogram
