// The output format words and what each writes.
#pragma once

#include <optional>
#include <string_view>

#include "export/audio/stream_description.h"

struct OutputFormat {
  AudioFileTypeID fileType;
  uint32_t formatID;  // also the data format expected when the output is reopened
  bool isAAC;
  bool isFLAC;
};

// Exact, case-sensitive lookup; nothing for a word not in the table.
std::optional<OutputFormat> findOutputFormat(std::string_view word);

// The destination format before the format information service completes it:
// the input's sample rate and channel count, the table's data format.
AudioStreamBasicDescription destinationFormat(const OutputFormat& format, const AudioStreamBasicDescription& input);

constexpr uint32_t aacBitRate(uint32_t channels) { return channels == 1 ? 160000 : 256000; }
