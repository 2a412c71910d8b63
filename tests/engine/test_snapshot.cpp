/*
 * Gives each test process one lazily written snapshot and the routine that writes it. The snapshot
 * is produced either in process by the linked generator or, when CORVANE_TEST_SNAPSHOT_WRITER
 * names a program, by spawning that program with the root directory and checking its exit.
 */
#include "tests/engine/test_snapshot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>

#include "tests/engine/test_models.h"

#ifndef CORVANE_TEST_SNAPSHOT_WRITER
#include "tools/snapshot/snapshot_writer.h"
#endif

extern char** environ;

namespace ilvarort::core::testing {

namespace {

// Member order matters: dir is constructed first, so dir.path() is valid when layout is
// initialised from it. A failed write aborts, because no test can run without the snapshot.
struct SnapshotHolder {
  ScopedTempDir dir;
  corvane::snapshot::SnapshotLayout layout;

  SnapshotHolder() : layout(corvane::snapshot::SnapshotLayoutUnder(dir.path())) {
    std::string error;
    if (!WriteTestSnapshot(dir.path(), &error)) {
      std::cerr << "cannot write the test snapshot: " << error << std::endl;
      std::abort();
    }
  }
};

}  // namespace

bool WriteTestSnapshot(const std::string& root, std::string* error) {
#ifdef CORVANE_TEST_SNAPSHOT_WRITER
  const std::string program = CORVANE_TEST_SNAPSHOT_WRITER;
  // The child gets two arguments, its own path and the root directory, and inherits this process's
  // environment.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(root.c_str()), nullptr};
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    *error = "cannot run " + program + ": error " + std::to_string(rc);
    return false;
  }
  int status = 0;
  // Success requires reaping exactly this child and a normal exit with status 0; death by a signal
  // or any non-zero status fails.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = program + " failed (wait status " + std::to_string(status) + ")";
    return false;
  }
  return true;
#else
  return corvane::snapshot::WriteSnapshot(root, error);
#endif
}

const corvane::snapshot::SnapshotLayout& TestSnapshot() {
  // A function-local static, so the snapshot is written on the first call only and every later
  // call returns the same layout.
  static SnapshotHolder holder;
  return holder.layout;
}

}  // namespace ilvarort::core::testing
