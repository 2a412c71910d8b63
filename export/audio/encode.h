// Encoding a PCM16 WAV into the chosen output format, then verifying it.
#pragma once

#include "export/audio/output_formats.h"

void encodeAudio(const OutputFormat& format, const char* inputPath, const char* outputPath);
