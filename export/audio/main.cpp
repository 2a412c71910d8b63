// corvane-audio-export <format> <input.wav> <output>
//
// Encodes a PCM16 WAV into AAC (ADTS, M4A, M4R, MP4), AIFF or FLAC, or with
// "decode-wav" decodes provider audio into a 44100 Hz 16-bit WAV. Prints one
// result line; failures go to standard error.
#include <cstdio>
#include <exception>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "export/audio/decode_wav.h"
#include "export/audio/encode.h"
#include "export/audio/output_formats.h"
#include "export/audio/status.h"

namespace {

void runExport(std::string_view word, const char* inputPath, const char* outputPath) {
  if (word == "decode-wav") {
    decodeProviderAudio(inputPath, outputPath);
    return;
  }
  const auto format = findOutputFormat(word);
  if (!format) {
    fail("Unsupported output format");
  }
  encodeAudio(*format, inputPath, outputPath);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);  // our lines are the only output
  if (argc != 4) {
    std::fputs("Usage: corvane-audio-export <format> <input.wav> <output>\n", stderr);
    return 2;
  }
  try {
    runExport(argv[1], argv[2], argv[3]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "AudioToolbox export failed: %s\n", failure.what());
    return 1;
  }
  std::fputs("{\"ok\":true}\n", stdout);
  return 0;
}
