// Entries the path tests make in their private temporary directory.
#pragma once

#include <filesystem>
#include <fstream>

#include "tests/support/scoped_temp_dir.h"

using corvane::testing::ScopedTempDir;

// A regular file (and its parent directories) below the directory.
inline std::filesystem::path MakeFile(const ScopedTempDir& dir, const std::filesystem::path& relative) {
  const std::filesystem::path full = dir.path() / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full) << "x";
  return full;
}

inline std::filesystem::path MakeDirectory(const ScopedTempDir& dir, const std::filesystem::path& relative) {
  const std::filesystem::path full = dir.path() / relative;
  std::filesystem::create_directories(full);
  return full;
}

inline std::filesystem::path MakeLink(const ScopedTempDir& dir, const std::filesystem::path& relative,
                                      const std::filesystem::path& target) {
  const std::filesystem::path full = dir.path() / relative;
  std::filesystem::create_directories(full.parent_path());
  std::filesystem::create_symlink(target, full);
  return full;
}
