/*
 * Encodes the bootstrap's instance id and parent pid plus the given pid as one JSON line and
 * writes it to a newly created pid file.
 */
#include "service/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "service/bounded_write.h"
#include "service/envelopes.h"

namespace json = corvane::json;

namespace {

json::Object PidFileObject(const Bootstrap& bootstrap, pid_t pid) {
  json::Object record;
  record.emplace("instanceId", json::Value(bootstrap.instanceId));
  record.emplace("parentPid", json::Value(bootstrap.parentPid));
  record.emplace("pid", json::Value(pid));
  return record;
}

}  // namespace

bool WritePidFile(const Bootstrap& bootstrap, pid_t pid) {
  const std::optional<std::string> line = EncodeObject(PidFileObject(bootstrap, pid));
  if (!line) return false;

  const char* path = bootstrap.pidPath.c_str();
  // O_EXCL fails on an existing file and O_NOFOLLOW on a final link, so only a file this call
  // creates is ever written.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The open mode is reduced by the umask, so fchmod sets 0600 exactly; the steps run in order and
  // stop at the first failure.
  bool written = fchmod(fd, 0600) == 0 && WriteAllWithin(fd, *line, std::chrono::milliseconds(0)) && fsync(fd) == 0;
  // close runs even after a failed write so the descriptor never leaks, and a failed close also
  // counts as failure.
  written = close(fd) == 0 && written;
  if (!written) unlink(path);
  return written;
}
