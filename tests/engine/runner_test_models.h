#pragma once

#include <string>

namespace ilvarort::core::testing {

// A generation model that counts its calls: state 0 is the count (int32 [1]),
// state 1 the previous-frame slot ([1, slices, 1, 12], or [1, 1, 12] when
// slices is 0), state 2 the slot as the call received it ([slices, 12]). Every call answers
// with a frame whose samples all equal the new count, and installs its forced
// token frame (when it has one) as the previous frame. With
// `successful_calls` above 0 the count doubles its length on every call, and
// only the lengths of the first `successful_calls` calls from the state file
// are traced, so every later call fails.
void WriteCountingModel(const std::string& path, int slices = 3, int successful_calls = 0);

// A prefill encoder giving `token_frames` frames of 12 equal codes: the first
// left sample of the matching 1920-sample block.
void WriteFrameCodeEncoder(const std::string& path, int token_frames);

}  // namespace ilvarort::core::testing
