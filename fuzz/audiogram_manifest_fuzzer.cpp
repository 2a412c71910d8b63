// An audiogram manifest file read and validated by the render command's
// manifest readers; nothing is rendered. Seeds name /etc/passwd for the files
// that must exist, so their checks pass and the fuzzer works on the rest.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "export/audiogram/manifest.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = ScratchDirectoryPath() + "/manifest.json";
  WriteInputFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    (void)audiogram::readRenderManifest(file);
  } catch (const std::exception&) {
    // A refused manifest: main reports every exception as the failure message.
  }
  return 0;
}
