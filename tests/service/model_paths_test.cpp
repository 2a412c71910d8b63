/*
 * Checks ValidateModelPaths on real directory trees inside a temporary directory, comparing the
 * exact error text it returns. SnapshotTree builds a models root with one complete snapshot. That
 * snapshot has the model file and its _state.safetensors file two levels down under a/b, and every
 * kResources file under resources. Its Validate wrapper asserts that both canonical output paths
 * stay untouched on failure and equal fs::canonical of the inputs on success. Each refusing case
 * starts from a fresh tree and breaks one part of that layout in an arrange step.
 */
#include "service/model_paths.h"

#include <gtest/gtest.h>

#include <functional>

#include "temp_dir_entries.h"

namespace {

namespace fs = std::filesystem;

// Every file a complete snapshot needs below its resources directory. Removing or redirecting any
// one of them yields kResourceMissing.
constexpr const char* kResources[] = {
    "vesmer/spm.model",
    "vesmer/text_encoder.tflite",
    "vesmer/pretrained_vector_quantizer.tflite",
    "vesmer/mapper.tflite",
    "vesmer/audio_preprocessor.tflite",
    "vesmer/music_encoder.tflite",
    "ondrel/ondrel_encoder.mlxfn",
};

// Error texts are compared verbatim, so any change of wording in the validator has to be matched
// here.
constexpr const char* kInside = "modelPath and resourcesPath must resolve inside modelsRoot";
constexpr const char* kMismatch = "modelPath or resourcesPath does not match modelId";
constexpr const char* kSnapshotRoot = "modelPath and resourcesPath must share one snapshot root";
constexpr const char* kStateMissing = "the model state file is missing";
constexpr const char* kResourceMissing = "a required Ilvaro resource is missing";

// A models root holding one complete snapshot at "snap", and a directory
// outside the root for links that leave it.
struct SnapshotTree {
  // root and outside are siblings inside temp, so links into outside leave the models root while
  // staying inside the test's temporary directory.
  SnapshotTree() {
    root = MakeDirectory(temp, "models");
    outside = MakeDirectory(temp, "outside");
    bootstrap.modelsRoot = root;
    MakeSnapshot("snap", "irt2_small");
  }

  void MakeSnapshot(const fs::path& snapshot, const std::string& stem) {
    // Paths are relative to temp. A snapshot of "." places a/b and resources straight under the
    // models root.
    MakeFile(temp, "models" / snapshot / "a/b" / (stem + ".mlxfn"));
    MakeFile(temp, "models" / snapshot / "a/b" / (stem + "_state.safetensors"));
    for (const char* resource : kResources) MakeFile(temp, "models" / snapshot / "resources" / resource);
  }

  // The result: "" on success, else the error.
  std::string Validate(const std::string& modelId, const fs::path& model, const fs::path& resources) {
    // "unset" is a sentinel. On failure both outputs must still hold it, which proves the
    // validator writes them only on success.
    fs::path canonicalModel = "unset";
    fs::path canonicalResources = "unset";
    std::string error;
    if (ValidateModelPaths(bootstrap, modelId, model.string(), resources.string(), canonicalModel, canonicalResources,
                           error)) {
      EXPECT_EQ(canonicalModel, fs::canonical(model));
      EXPECT_EQ(canonicalResources, fs::canonical(resources));
      return "";
    }
    EXPECT_EQ(canonicalModel, "unset");
    EXPECT_EQ(canonicalResources, "unset");
    return error;
  }

  std::string ValidateSmall() {
    return Validate("ilvaro-realtime-2-small", root / "snap/a/b/irt2_small.mlxfn", root / "snap/resources");
  }

  ScopedTempDir temp;
  fs::path root;
  fs::path outside;
  // Only modelsRoot is set. It is the root that every path must resolve strictly inside.
  Bootstrap bootstrap;
};

// Inherits the tree so tests reach temp, root and the helpers directly, and each test gets a fresh
// tree.
class ModelPathsTest : public testing::Test, protected SnapshotTree {};

TEST_F(ModelPathsTest, AcceptsACompleteSnapshotForEitherModel) {
  EXPECT_EQ(ValidateSmall(), "");
  // The base model ID pairs with the irt2_base stem, as the small ID pairs with irt2_small.
  MakeSnapshot("base", "irt2_base");
  EXPECT_EQ(Validate("ilvaro-realtime-2-base", root / "base/a/b/irt2_base.mlxfn", root / "base/resources"), "");
  // Dots and links on the way are resolved first.
  EXPECT_EQ(
      Validate("ilvaro-realtime-2-small", root / "snap/a/./b/../b/irt2_small.mlxfn", root / "snap/a/../resources"), "");
  // The outputs must equal fs::canonical, so the path through via-link has to resolve to the real
  // snap entries.
  MakeLink(temp, "models/via-link", root / "snap");
  EXPECT_EQ(Validate("ilvaro-realtime-2-small", root / "via-link/a/b/irt2_small.mlxfn", root / "via-link/resources"),
            "");
}

TEST_F(ModelPathsTest, RefusesAnUnknownModelIdBeforeLookingAtPaths) {
  // The ID is checked first: the large and empty IDs draw the ID message even with paths that do
  // not exist.
  EXPECT_EQ(Validate("ilvaro-realtime-2-large", "/no/such/file", "/no/such/dir"),
            "modelId is not supported by the Ilvaro helper");
  EXPECT_EQ(Validate("", root / "snap/a/b/irt2_small.mlxfn", root / "snap/resources"),
            "modelId is not supported by the Ilvaro helper");
}

TEST_F(ModelPathsTest, TheSnapshotRootMayBeTheModelsRootItself) {
  MakeSnapshot(".", "irt2_small");
  // Accepted because the resources directory still sits strictly inside the models root, unlike
  // the case below whose resources path is the root itself.
  EXPECT_EQ(Validate("ilvaro-realtime-2-small", root / "a/b/irt2_small.mlxfn", root / "resources"), "");
}

struct PathCase {
  std::string name;
  // Runs on the fresh tree before validation, breaking one part of the layout.
  std::function<void(ScopedTempDir&, const fs::path& root, const fs::path& outside)> arrange;
  std::string model;  // relative to the models root
  std::string resources;
  // The exact error text the validator must return.
  std::string expected;
};

TEST(ModelPaths, RefusePathsThatBreakTheLayoutWithItsMessage) {
  const auto nothing = [](ScopedTempDir&, const fs::path&, const fs::path&) {};
  const std::string model = "snap/a/b/irt2_small.mlxfn";
  const std::string resources = "snap/resources";
  // The messages follow the layout rules. Both paths must resolve to an existing file and
  // directory strictly inside the root. The file name must be the modelId's stem, and the
  // directory must be named resources. The directory two levels above the model, snap for
  // snap/a/b/irt2_small.mlxfn, must be the parent of resources. The state file and each resource
  // must resolve beside the model and within resources.
  const PathCase cases[] = {
      {"model path is a directory", nothing, "snap/a/b", resources, kInside},
      {"model file missing", nothing, "snap/a/b/missing.mlxfn", resources, kInside},
      {"model path empty", nothing, "", resources, kInside},
      {"resources path is a file", nothing, model, "snap/resources/vesmer/spm.model", kInside},
      {"resources path is the models root", nothing, model, ".", kInside},
      {"model link leaves the root",
       [](ScopedTempDir& t, const fs::path&, const fs::path& out) {
         MakeFile(t, "outside/x/y/irt2_small.mlxfn");
         // The link has the right place and name, but its target resolves outside the root.
         MakeLink(t, "models/snap/a/b/escape.mlxfn", out / "x/y/irt2_small.mlxfn");
       },
       "snap/a/b/escape.mlxfn", resources, kInside},
      {"dot-dot leaves the root",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeFile(t, "outside/a/b/irt2_small.mlxfn"); },
       "snap/a/b/../../../../outside/a/b/irt2_small.mlxfn", resources, kInside},
      {"model path is a link loop",
       [](ScopedTempDir& t, const fs::path& r, const fs::path&) {
         // Two links pointing at each other cannot be resolved, which counts as not inside the
         // root.
         MakeLink(t, "models/snap/a/b/loop1.mlxfn", r / "snap/a/b/loop2.mlxfn");
         MakeLink(t, "models/snap/a/b/loop2.mlxfn", r / "snap/a/b/loop1.mlxfn");
       },
       "snap/a/b/loop1.mlxfn", resources, kInside},
      {"resources link leaves the root",
       [](ScopedTempDir& t, const fs::path&, const fs::path& out) {
         MakeDirectory(t, "outside/resources");
         // The resources path names a link whose target resolves outside the root.
         MakeLink(t, "models/snap2/resources", out / "resources");
       },
       model, "snap2/resources", kInside},
      {"model file of the other model",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeFile(t, "models/snap/a/b/irt2_base.mlxfn"); },
       "snap/a/b/irt2_base.mlxfn", resources, kMismatch},
      {"model file name in another case",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeFile(t, "models/snap/a/b/IRT2_small.mlxfn"); },
       "snap/a/b/IRT2_small.mlxfn", resources, kMismatch},
      {"resources directory named assets",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeDirectory(t, "models/snap/assets"); }, model,
       "snap/assets", kMismatch},
      {"model one level below the snapshot root",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeFile(t, "models/snap/a/irt2_small.mlxfn"); },
       "snap/a/irt2_small.mlxfn", resources, kSnapshotRoot},
      {"model three levels below the snapshot root",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeFile(t, "models/snap/a/b/c/irt2_small.mlxfn"); },
       "snap/a/b/c/irt2_small.mlxfn", resources, kSnapshotRoot},
      {"resources of another snapshot",
       [](ScopedTempDir& t, const fs::path&, const fs::path&) { MakeDirectory(t, "models/other/resources"); }, model,
       "other/resources", kSnapshotRoot},
      {"state file missing",
       [](ScopedTempDir&, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/a/b/irt2_small_state.safetensors");
       },
       model, resources, kStateMissing},
      {"state file is a directory",
       [](ScopedTempDir&, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/a/b/irt2_small_state.safetensors");
         // A directory with the state file's name does not count as the state file.
         fs::create_directory(r / "snap/a/b/irt2_small_state.safetensors");
       },
       model, resources, kStateMissing},
      {"state file links into another directory",
       [](ScopedTempDir& t, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/a/b/irt2_small_state.safetensors");
         MakeFile(t, "models/snap/a/c/irt2_small_state.safetensors");
         // The target is inside the root and has the right name, yet it resolves into a/c instead
         // of beside the model.
         MakeLink(t, "models/snap/a/b/irt2_small_state.safetensors", r / "snap/a/c/irt2_small_state.safetensors");
       },
       model, resources, kStateMissing},
      {"state file links out of the root",
       [](ScopedTempDir& t, const fs::path& r, const fs::path& out) {
         fs::remove(r / "snap/a/b/irt2_small_state.safetensors");
         MakeFile(t, "outside/irt2_small_state.safetensors");
         MakeLink(t, "models/snap/a/b/irt2_small_state.safetensors", out / "irt2_small_state.safetensors");
       },
       model, resources, kStateMissing},
      {"mapper missing",
       [](ScopedTempDir&, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/resources/vesmer/mapper.tflite");
       },
       model, resources, kResourceMissing},
      {"ondrel encoder missing",
       [](ScopedTempDir&, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/resources/ondrel/ondrel_encoder.mlxfn");
       },
       model, resources, kResourceMissing},
      {"tokeniser links elsewhere in the root but outside resources",
       [](ScopedTempDir& t, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/resources/vesmer/spm.model");
         MakeFile(t, "models/snap/spm.model");
         // This target is inside the snapshot but outside resources, so it is refused. The last
         // test accepts a target that stays within resources.
         MakeLink(t, "models/snap/resources/vesmer/spm.model", r / "snap/spm.model");
       },
       model, resources, kResourceMissing},
      {"tokeniser links out of the root",
       [](ScopedTempDir& t, const fs::path& r, const fs::path& out) {
         fs::remove(r / "snap/resources/vesmer/spm.model");
         MakeFile(t, "outside/spm.model");
         MakeLink(t, "models/snap/resources/vesmer/spm.model", out / "spm.model");
       },
       model, resources, kResourceMissing},
      {"resource is a link loop",
       [](ScopedTempDir& t, const fs::path& r, const fs::path&) {
         fs::remove(r / "snap/resources/vesmer/music_encoder.tflite");
         // A link to itself cannot be resolved.
         MakeLink(t, "models/snap/resources/vesmer/music_encoder.tflite",
                  r / "snap/resources/vesmer/music_encoder.tflite");
       },
       model, resources, kResourceMissing},
      {"resource directory links out of the root",
       [](ScopedTempDir& t, const fs::path& r, const fs::path& out) {
         // Moving the whole ondrel directory out and linking it back keeps every file reachable,
         // but the resolved paths leave the root.
         fs::rename(r / "snap/resources/ondrel", out / "ondrel");
         MakeLink(t, "models/snap/resources/ondrel", out / "ondrel");
       },
       model, resources, kResourceMissing},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotTree tree;
    c.arrange(tree.temp, tree.root, tree.outside);
    // An empty relative path stays empty instead of becoming the root itself, so "model path
    // empty" really passes an empty path.
    const auto resolve = [&](const std::string& path) { return path.empty() ? fs::path() : tree.root / path; };
    EXPECT_EQ(tree.Validate("ilvaro-realtime-2-small", resolve(c.model), resolve(c.resources)), c.expected);
  }
}

// A resource may be a link as long as its target resolves within the resources directory, here
// resources/shared.
TEST_F(ModelPathsTest, AcceptsAResourceLinkedWithinTheResourcesDirectory) {
  fs::remove(root / "snap/resources/vesmer/spm.model");
  MakeFile(temp, "models/snap/resources/shared/spm.model");
  MakeLink(temp, "models/snap/resources/vesmer/spm.model", root / "snap/resources/shared/spm.model");
  EXPECT_EQ(ValidateSmall(), "");
}

}  // namespace
