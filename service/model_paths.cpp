/*
 * Checks that a requested model id, model file and resources directory form one snapshot inside
 * the bootstrap's models root. It maps the id to its expected model file name and canonicalizes
 * both paths, so links cannot lead outside the root. It then checks the names and the shared
 * snapshot root, and requires the model's state file beside it and each required resource under
 * resources. The outputs are written only after every check passes.
 */
#include "service/model_paths.h"

#include <array>
#include <optional>

#include "service/path_checks.h"

namespace fs = std::filesystem;

namespace {

struct ModelFiles {
  std::string_view modelId;
  std::string_view modelFile;
};

constexpr std::array<ModelFiles, 2> kModelFiles = {{
    {"ilvaro-realtime-2-small", "irt2_small.mlxfn"},
    {"ilvaro-realtime-2-base", "irt2_base.mlxfn"},
}};

bool Fail(std::string& error, std::string_view message) {
  error.assign(message);
  return false;
}

}  // namespace

bool ValidateModelPaths(const Bootstrap& bootstrap, std::string_view modelId, std::string_view modelPath,
                        std::string_view resourcesPath, fs::path& canonicalModelPath, fs::path& canonicalResourcesPath,
                        std::string& error) {
  static constexpr std::array<std::string_view, 7> requiredResources = {
      "vesmer/spm.model",
      "vesmer/text_encoder.tflite",
      "vesmer/pretrained_vector_quantizer.tflite",
      "vesmer/mapper.tflite",
      "vesmer/audio_preprocessor.tflite",
      "vesmer/music_encoder.tflite",
      "ondrel/ondrel_encoder.mlxfn",
  };
  const fs::path& modelsRoot = bootstrap.modelsRoot;

  const ModelFiles* files = nullptr;
  for (const ModelFiles& candidate : kModelFiles) {
    // The ids in the table are distinct, so at most one candidate matches.
    if (candidate.modelId == modelId) files = &candidate;
  }
  if (files == nullptr) return Fail(error, "modelId is not supported by the Ilvaro helper");

  const std::optional<fs::path> model = CanonicalExisting(fs::path(modelPath), false);
  const std::optional<fs::path> resources = CanonicalExisting(fs::path(resourcesPath), true);
  // Containment is tested on the canonical paths, so a link inside the root that points outside
  // fails.
  if (!model || !resources || !IsStrictDescendant(modelsRoot, *model) || !IsStrictDescendant(modelsRoot, *resources)) {
    return Fail(error, "modelPath and resourcesPath must resolve inside modelsRoot");
  }

  if (model->filename().native() != files->modelFile || resources->filename().native() != "resources") {
    return Fail(error, "modelPath or resourcesPath does not match modelId");
  }

  // root/first/second/model: three steps up is the snapshot root, which holds
  // "resources".
  if (model->parent_path().parent_path().parent_path() != resources->parent_path()) {
    return Fail(error, "modelPath and resourcesPath must share one snapshot root");
  }

  const fs::path modelDirectory = model->parent_path();
  // For irt2_small.mlxfn the state file is irt2_small_state.safetensors in the same directory.
  const fs::path statePath = modelDirectory / (model->stem().native() + "_state.safetensors");
  const std::optional<fs::path> state = CanonicalExisting(statePath, false);
  // Comparing the canonical parent refuses a state file that is a link into another directory.
  if (!state || state->parent_path() != modelDirectory || !IsStrictDescendant(modelsRoot, *state)) {
    return Fail(error, "the model state file is missing");
  }

  for (const std::string_view entry : requiredResources) {
    const std::optional<fs::path> resource = CanonicalExisting(*resources / entry, false);
    // Each resource must resolve under resources as well as under the root, so a link from
    // resources to elsewhere in the root fails.
    if (!resource || !IsStrictDescendant(*resources, *resource) || !IsStrictDescendant(modelsRoot, *resource)) {
      return Fail(error, "a required Ilvaro resource is missing");
    }
  }

  canonicalModelPath = *model;
  canonicalResourcesPath = *resources;
  return true;
}
