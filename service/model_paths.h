// Validation of the model snapshot that a "start" names: the model file and
// its state file two directories below the snapshot root, the "resources"
// directory beside them, every required resource inside it, and all of it,
// after resolving links, inside the models root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "service/bootstrap.h"

// On success the canonical model and resources paths are stored; on failure
// error holds one sentence and the outputs are untouched.
bool ValidateModelPaths(const Bootstrap& bootstrap, std::string_view modelId, std::string_view modelPath,
                        std::string_view resourcesPath, std::filesystem::path& canonicalModelPath,
                        std::filesystem::path& canonicalResourcesPath, std::string& error);
