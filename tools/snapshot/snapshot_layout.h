#pragma once

#include <string>

namespace corvane::snapshot {

// Where a test snapshot keeps its files; both model ids share one "resources".
struct SnapshotLayout {
  std::string root;
  std::string resources;    // root/resources
  std::string vesmer;       // resources/vesmer
  std::string small_model;  // root/models/small/irt2_small.mlxfn
  std::string base_model;   // root/models/base/irt2_base.mlxfn
  std::string ondrel_encoder;
};

SnapshotLayout SnapshotLayoutUnder(const std::string& root);

}  // namespace corvane::snapshot
