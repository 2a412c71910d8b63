// A safetensors file (a state file, a bank, a model's weights) loaded and
// every array it holds evaluated.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <mlx/mlx.h>

#include "fuzz/fuzz_support.h"

namespace mx = mlx::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = ScratchDirectoryPath() + "/input.safetensors";
  WriteInputFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    auto [arrays, metadata] = mx::load_safetensors(file);
    std::vector<mx::array> loaded;
    for (auto& [name, array] : arrays) loaded.push_back(array);
    mx::eval(loaded);
  } catch (const std::exception&) {
    // A refused file: the clear error the reader promises.
  }
  return 0;
}
