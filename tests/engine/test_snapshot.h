#pragma once

#include <string>

#include "tools/snapshot/snapshot_layout.h"

namespace ilvarort::core::testing {

// The test snapshot, written once per test program into a private
// temporary directory that is removed at exit.
const corvane::snapshot::SnapshotLayout& TestSnapshot();

// Writes a test snapshot under root: with the generator linked in, or, in a
// build against an installed MLX, by running a lib/mlx build's generator
// program, so that engine runs what lib/mlx exports.
bool WriteTestSnapshot(const std::string& root, std::string* error);

}  // namespace ilvarort::core::testing
