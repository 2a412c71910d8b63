// A private copy of the test snapshot, for a test to damage; removed with
// everything in it.
#pragma once

#include <filesystem>

#include "tests/engine/test_models.h"
#include "tests/engine/test_snapshot.h"

struct SnapshotCopy {
  ilvarort::core::testing::ScopedTempDir dir;
  corvane::snapshot::SnapshotLayout layout = corvane::snapshot::SnapshotLayoutUnder(dir.path());

  SnapshotCopy() {
    std::filesystem::copy(ilvarort::core::testing::TestSnapshot().root, dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
};
