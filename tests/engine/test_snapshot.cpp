#include "tests/engine/test_snapshot.h"


#include <iostream>
#include <memory>

#include "tests/engine/test_models.h"

namespace ilvarort::core::testing {

namespace {

struct SnapshotHolder {
  ScopedTempDir dir;
  corvane::snapshot::SnapshotLayout layout;

  SnapshotHolder() : layout(corvane::snapshot::SnapshotLayoutUnder(dir.path())) {
    std::string error;
    if (!corvane::snapshot::WriteSnapshot(dir.path(), &error)) {
      std::cerr << "cannot write the test snapshot: " << error << std::endl;
      std::abort();
    }
  }
};

}  // namespace

const corvane::snapshot::SnapshotLayout& TestSnapshot() {
  static SnapshotHolder holder;
  return holder.layout;
}

}  // namespace ilvarort::core::testing
