/*
 * Creates a uniquely named directory with mkdtemp under TMPDIR, or under /tmp when TMPDIR is unset
 * or empty, after resolving that root to its canonical path. The destructor deletes the whole
 * tree.
 */
#include "tests/support/scoped_temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace corvane::testing {

namespace {

std::filesystem::path TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

ScopedTempDir::ScopedTempDir() : ScopedTempDir(TempRoot()) {}

ScopedTempDir::ScopedTempDir(const std::filesystem::path& root) {
  std::error_code error;
  // Resolving the root first keeps symlinks and relative parts out of path(). A root that does not
  // exist throws here, before mkdtemp runs.
  const std::filesystem::path resolved = std::filesystem::canonical(root, error);
  if (error) {
    throw std::runtime_error("cannot make a temporary directory under " + root.string() + ": " + error.message());
  }
  std::string pattern = (resolved / "corvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make the temporary directory " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Errors are swallowed so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane::testing
