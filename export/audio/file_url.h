// A file named by the bytes of a command-line path, used unchanged
// (relative paths allowed).
#pragma once

#include <optional>
#include <string>

struct FileURL {
  std::string path;
  // The path as an FFmpeg URL of the file protocol, so no other protocol
  // prefix in the path is ever taken as one.
  std::string ffmpegURL() const { return "file:" + path; }
};

// Nothing for a path that cannot name a file (an empty one).
std::optional<FileURL> fileURLFromPath(const char* path);

// fileURLFromPath, failing with "Could not create a file URL".
FileURL makeFileURL(const char* path);
