#include "export/audiogram/manifest_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "export/audiogram/failure.h"

namespace audiogram {
namespace {

// A manifest is a few kilobytes; the cap keeps a wrong path (a device, a huge
// file) from exhausting memory.
constexpr size_t kMaximumManifestBytes = 64u << 20;
constexpr int kMaximumNesting = 512;

bool readWholeFile(const std::string& path, std::string* contents) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ok = false;
      break;
    }
    if (count == 0) break;
    if (contents->size() + static_cast<size_t>(count) > kMaximumManifestBytes) {
      ok = false;
      break;
    }
    contents->append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return ok;
}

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
  if (!readWholeFile(path, &text)) fail("Could not read the audiogram manifest");
  if (!nestingWithinLimit(text)) fail("JSON text nests deeper than 512 levels");
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    std::string description = error.what();
    if (description.empty()) fail("Audiogram manifest must be a JSON object");
    fail(description);
  }
  if (!document.is_object()) fail("Audiogram manifest must be a JSON object");
  return document;
}

}  // namespace audiogram
