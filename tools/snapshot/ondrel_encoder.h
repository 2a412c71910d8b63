#pragma once

#include <string>

namespace corvane::snapshot {

// Writes a tiny prefill encoder: [1, 1344000, 2] float32 audio in, [1, 700, 12]
// int32 codes (0 to 1023) out, one token frame per 1920 stereo frames. Each code
// is a fixed projection of its frame's samples, so frames that differ give
// codes that differ and silence gives all zeros.
bool WriteOndrelEncoder(const std::string& path, std::string* error);

}  // namespace corvane::snapshot
