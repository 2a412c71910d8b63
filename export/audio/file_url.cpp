/*
 * Turns a command-line path into a FileURL, refusing only a null or empty one; makeFileURL turns
 * that refusal into a failure.
 */
#include "export/audio/file_url.h"

#include "export/audio/status.h"

std::optional<FileURL> fileURLFromPath(const char* path) {
  if (path == nullptr || *path == '\0') {
    return std::nullopt;
  }
  return FileURL{path};
}

FileURL makeFileURL(const char* path) {
  auto url = fileURLFromPath(path);
  if (!url) {
    fail("Could not create a file URL");
  }
  return *url;
}
