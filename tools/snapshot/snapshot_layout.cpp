/*
 * Derives every snapshot path from root by plain string joins with "/", so a root that ends in a
 * slash yields a doubled separator in each path.
 */
#include "tools/snapshot/snapshot_layout.h"

namespace corvane::snapshot {

SnapshotLayout SnapshotLayoutUnder(const std::string& root) {
  SnapshotLayout layout;
  layout.root = root;
  layout.resources = root + "/resources";
  layout.vesmer = layout.resources + "/vesmer";
  layout.small_model = root + "/models/small/irt2_small.mlxfn";
  layout.base_model = root + "/models/base/irt2_base.mlxfn";
  layout.ondrel_encoder = layout.resources + "/ondrel/ondrel_encoder.mlxfn";
  return layout;
}

}  // namespace corvane::snapshot
