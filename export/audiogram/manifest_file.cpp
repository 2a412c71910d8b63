/*
 * Loads the manifest text with a size cap, rejects bracket nesting deeper than 512 before parsing,
 * parses the text with nlohmann JSON and requires a top-level object. Parser errors become fail()
 * with the parser's own message.
 */
#include "export/audiogram/manifest_file.h"

#include "export/audiogram/failure.h"
#include "export/audiogram/whole_file.h"

namespace audiogram {
namespace {

// A manifest is a few kilobytes; the cap keeps a wrong path (a device, a huge
// file) from exhausting memory.
constexpr size_t kMaximumManifestBytes = 64u << 20;
constexpr int kMaximumNesting = 512;

// Counts [ and { outside strings, tracking backslash escapes so a bracket after an escaped quote
// inside a string doesn't count; it runs before parsing so the parser never sees deeper input.
bool nestingWithinLimit(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The check fires on the opening bracket that would reach depth 513.
      if (++depth > kMaximumNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Json parseManifestFile(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, kMaximumManifestBytes, &text)) fail("Could not read the audiogram manifest");
  if (!nestingWithinLimit(text)) fail("JSON text nests deeper than 512 levels");
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    std::string description = error.what();
    // An empty parser message falls back to the object message.
    if (description.empty()) fail("Audiogram manifest must be a JSON object");
    fail(description);
  }
  if (!document.is_object()) fail("Audiogram manifest must be a JSON object");
  return document;
}

}  // namespace audiogram
