#pragma once

#include <string>

#include "tools/snapshot/snapshot_writer.h"

namespace ilvarort::core::testing {

// The test snapshot, written once per test program into a private
// temporary directory that is removed at exit.
const corvane::snapshot::SnapshotLayout& TestSnapshot();

}  // namespace ilvarort::core::testing
