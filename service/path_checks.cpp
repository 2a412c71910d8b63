/*
 * Filesystem checks on paths received from outside: a directory's ownership and mode, canonical
 * resolution with a type check, and component-wise containment.
 */
#include "service/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

bool IsPrivateOwnedDirectory(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return false;
  // 077 masks every group and other bit, so mode 0700 passes and 0750 fails.
  return S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> CanonicalExisting(const std::filesystem::path& path, bool directory) {
  std::error_code failure;
  std::filesystem::path canonical = std::filesystem::canonical(path, failure);
  // canonical fails for a path that does not exist, and a result without a root directory is
  // refused as well.
  if (failure || !canonical.has_root_directory()) return std::nullopt;
  struct stat status {};
  if (stat(canonical.c_str(), &status) != 0) return std::nullopt;
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return std::nullopt;
  return canonical;
}

bool IsStrictDescendant(const std::filesystem::path& ancestor, const std::filesystem::path& candidate) {
  auto a = ancestor.begin();
  auto c = candidate.begin();
  for (; a != ancestor.end() && c != candidate.end(); ++a, ++c) {
    if (a->native() != c->native()) return false;
  }
  // /models against /models/a is true, /models against /models is false because nothing remains,
  // and /models against /modelsX fails on the differing component.
  return a == ancestor.end() && c != candidate.end();
}
