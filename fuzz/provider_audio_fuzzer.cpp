// Provider audio (MP3 or linear PCM) through the audio export program's
// "decode-wav" step into a 44100 Hz 16-bit WAV file, which is removed after
// each run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "export/audio/decode_wav.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = ScratchDirectoryPath() + "/provider.audio";
  const std::string output = ScratchDirectoryPath() + "/decoded.wav";
  WriteInputFile(input, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    decodeProviderAudio(input.c_str(), output.c_str());
  } catch (const std::exception&) {
    // A refused file: main reports every exception as the failure line; no
    // output may be left behind.
    if (access(output.c_str(), F_OK) == 0) std::abort();
  }
  unlink(output.c_str());
  return 0;
}
