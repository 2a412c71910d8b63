// A private directory (mode 0700) under TMPDIR, or /tmp, removed with
// everything in it when the holder goes. Tests, benchmarks and fuzzers all
// make their scratch files in one of these.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

class ScopedTempDir {
 public:
  // Throws std::runtime_error naming the path and the reason when the
  // directory cannot be made; a test meeting it fails with that message.
  ScopedTempDir();
  // The same under root instead.
  explicit ScopedTempDir(const std::filesystem::path& root);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Canonical, so tests can compare it with paths the code resolves.
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
