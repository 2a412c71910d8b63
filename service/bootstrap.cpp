/*
 * Reads the helper's one-line JSON bootstrap and checks it before anything acts on it.
 * ReadBootstrap takes a single line, parses it as an object and passes it to ValidateBootstrap.
 * ValidateBootstrap fills a local Bootstrap and stops at the first failed check. It moves the
 * local value into the caller's only after every check passes, so a rejected line leaves the
 * caller's Bootstrap unchanged. Each failure is a bare false, and the readers' error text is
 * dropped.
 */
#include "service/bootstrap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "service/envelopes.h"
#include "service/field_readers.h"
#include "service/line_reader.h"
#include "service/path_checks.h"

namespace fs = std::filesystem;
namespace json = corvane::json;

namespace {

constexpr std::size_t kMaxSocketPathBytes = 103;  // leaves room for the NUL in a 104-byte sun_path
constexpr std::size_t kMaxPathBytes = 1024;

// lstat does not follow links, so a dangling symlink counts as present. Any error other than
// ENOENT also counts as present, which fails validation.
bool IsAbsent(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

bool ValidateBootstrap(const json::Object& object, Bootstrap& bootstrap) {
  // Reader messages are never shown: a bootstrap failure writes nothing.
  std::string error;
  if (!ExactKeys(object,
                 {"authToken", "instanceId", "parentPid", "appVersion", "protocolVersion", "socketPath", "pidPath",
                  "modelsRoot"},
                 error)) {
    return false;
  }

  Bootstrap read;
  if (!ReadString(object, "authToken", read.authToken, 32, 4096, error) ||
      !ReadString(object, "instanceId", read.instanceId, 1, 200, error) ||
      !ReadString(object, "appVersion", read.appVersion, 1, 100, error)) {
    return false;
  }
  // An exact string match: a helper of any other version rejects the line.
  if (read.appVersion != kHelperVersion) return false;
  // protocolVersion has its minimum and maximum both set to kProtocolVersion, so only that one
  // value passes.
  if (!ReadInteger(object, "parentPid", 1, 2147483647, read.parentPid, error) ||
      !ReadInteger(object, "protocolVersion", kProtocolVersion, kProtocolVersion, read.protocolVersion, error)) {
    return false;
  }
  // kill with signal 0 only probes that the process exists. A parent that has exited, or a pid
  // that is not the direct parent, fails.
  if (read.parentPid != getppid() || kill(read.parentPid, 0) != 0) return false;

  std::string socketPath;
  std::string pidPath;
  std::string modelsRoot;
  if (!ReadString(object, "socketPath", socketPath, 1, kMaxSocketPathBytes, error) ||
      !ReadString(object, "pidPath", pidPath, 1, kMaxPathBytes, error) ||
      !ReadString(object, "modelsRoot", modelsRoot, 1, kMaxPathBytes, error)) {
    return false;
  }
  read.socketPath = socketPath;
  read.pidPath = pidPath;
  if (!read.socketPath.has_root_directory() || !read.pidPath.has_root_directory()) return false;
  // The two paths must differ and share one parent directory, and that directory must pass
  // IsPrivateOwnedDirectory.
  if (read.socketPath == read.pidPath || read.socketPath.parent_path() != read.pidPath.parent_path() ||
      !IsPrivateOwnedDirectory(read.socketPath.parent_path())) {
    return false;
  }
  if (!IsAbsent(read.socketPath) || !IsAbsent(read.pidPath)) return false;

  std::optional<fs::path> canonicalRoot = CanonicalExisting(fs::path(modelsRoot), true);
  if (!canonicalRoot) return false;
  read.modelsRoot = std::move(*canonicalRoot);

  bootstrap = std::move(read);
  return true;
}

bool ReadBootstrap(int fd, Bootstrap& bootstrap) {
  std::string line;
  if (ReadLine(fd, kMaxLineBytes, line, true, std::chrono::milliseconds(0)) != ReadResult::Line) return false;
  std::string error;
  std::optional<json::Object> object = ParseObject(line, error);
  return object && ValidateBootstrap(*object, bootstrap);
}
