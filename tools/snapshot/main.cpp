// corvane-snapshot [--frame-model small|base FORMAT] DIR: writes a complete
// test model snapshot under DIR. With --frame-model, that model id's tiny
// generation model is replaced by the realistic frame model the benchmarks
// time (FORMAT: float32, bfloat16, q8 or q4), so a live session can run on it.
#include <iostream>
#include <optional>
#include <string>

#include "tools/snapshot/snapshot_writer.h"

namespace {

int Usage() {
  std::cerr << "usage: corvane-snapshot [--frame-model small|base float32|bfloat16|q8|q4] DIR" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<corvane::snapshot::FrameModelSlot> frame_model;
  if (argc == 5 && std::string(argv[1]) == "--frame-model") {
    const std::string size = argv[2];
    if (size != "small" && size != "base") return Usage();
    corvane::snapshot::FrameModelSlot slot;
    slot.base = size == "base";
    slot.config = slot.base ? corvane::snapshot::BaseFrameModel() : corvane::snapshot::SmallFrameModel();
    if (!corvane::snapshot::SetFrameModelFormat(argv[3], &slot.config)) return Usage();
    frame_model = slot;
  } else if (argc != 2) {
    return Usage();
  }
  std::string error;
  if (!corvane::snapshot::WriteSnapshot(argv[argc - 1], &error, frame_model)) {
    std::cerr << "corvane-snapshot: " << error << std::endl;
    return 1;
  }
  return 0;
}
