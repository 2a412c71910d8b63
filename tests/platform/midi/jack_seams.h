// Seams in libjack as a test program links it: the program's own
// definitions of libjack calls stand in front of the library's. Link
// jack_seams.cpp into the test program itself (not through a library), so
// its definitions are the ones our JACK layers call.
#pragma once

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <string>

namespace corvane::testing {

// While one lives (and `plainOnly` holds), jack_on_info_shutdown registers
// nothing, so a server that goes away calls only the plain shutdown
// callback, as PipeWire's JACK layer does. Make it before the client under
// test registers its callbacks.
class ScopedPlainShutdownOnly {
 public:
  explicit ScopedPlainShutdownOnly(bool plainOnly);
  ~ScopedPlainShutdownOnly();
  ScopedPlainShutdownOnly(const ScopedPlainShutdownOnly&) = delete;
  ScopedPlainShutdownOnly& operator=(const ScopedPlainShutdownOnly&) = delete;
};

// Names the two cases of a test run with a ScopedPlainShutdownOnly(GetParam()).
inline std::string ShutdownCallbacksCase(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "PlainOnly" : "InfoAndPlain";
}

// The sample-rate callback the newest client registered, and its argument,
// so a test can tell that client the server changed its rate.
struct SampleRateCallback {
  JackSampleRateCallback callback = nullptr;
  void* arg = nullptr;
};
SampleRateCallback LastSampleRateCallback();

}  // namespace corvane::testing
