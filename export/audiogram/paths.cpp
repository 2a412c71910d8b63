/*
 * Checks a path argument's form and file type, and fails the run on any violation.
 */
#include "export/audiogram/paths.h"

#include <cerrno>
#include <sys/stat.h>

#include "export/audiogram/failure.h"

namespace audiogram {

void assertPrivateAbsolutePath(const std::string& path, const std::string& label, bool mustExist) {
  if (path.empty() || path[0] != '/') fail(label + " must be absolute");
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    // Only a missing file passes, and only when it need not exist; any other lstat error fails.
    if (!mustExist && errno == ENOENT) return;
    fail(label + " is unavailable");
  }
  if (!S_ISREG(status.st_mode)) fail(label + " must be a regular file");
}

}  // namespace audiogram
