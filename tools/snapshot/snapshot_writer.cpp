/*
 * Writes a whole test snapshot. It first creates every needed directory, then writes the small
 * model, the base model, the ondrel encoder, the tokenizer and the style models in that order. It
 * stops at the first writer that fails, leaving that writer's message in error. When frame_model
 * is set, the model id whose base flag matches it gets a frame model instead of a generation
 * model.
 */
#include "tools/snapshot/snapshot_writer.h"

#include <filesystem>
#include <system_error>

#include "tools/snapshot/generation_model.h"
#include "tools/snapshot/ondrel_encoder.h"
#include "tools/snapshot/style_models.h"
#include "tools/snapshot/tokenizer_model.h"

namespace corvane::snapshot {

namespace {

// Guidance branches in the previous-frame slot of each model.
constexpr int kSmallModelSlices = 2;
constexpr int kBaseModelSlices = 3;

}  // namespace

bool WriteSnapshot(const std::string& root, std::string* error, const std::optional<FrameModelSlot>& frame_model) {
  namespace fs = std::filesystem;
  const SnapshotLayout layout = SnapshotLayoutUnder(root);
  std::error_code ec;
  // Only the parent directories of the three model files are created here; the vesmer directory
  // below also creates resources.
  for (const std::string& file : {layout.small_model, layout.base_model, layout.ondrel_encoder}) {
    fs::create_directories(fs::path(file).parent_path(), ec);
  }
  fs::create_directories(layout.vesmer, ec);
  if (ec) {
    if (error != nullptr) *error = "cannot create directories under " + root + ": " + ec.message();
    return false;
  }
  const auto write_model = [&](bool base) {
    const std::string& path = base ? layout.base_model : layout.small_model;
    // Only the model id matching frame_model->base is swapped. The other id still gets the tiny
    // generation model with its own slice count.
    if (frame_model && frame_model->base == base) return WriteFrameModel(path, frame_model->config, error);
    return WriteGenerationModel(path, base ? kBaseModelSlices : kSmallModelSlices, error);
  };
  // The && chain short-circuits, so files written before a failure stay on disk.
  return write_model(false) && write_model(true) && WriteOndrelEncoder(layout.ondrel_encoder, error) &&
         WriteTokenizerModel(layout.vesmer + "/spm.model", error) && WriteStyleModels(layout.vesmer, error);
}

}  // namespace corvane::snapshot
