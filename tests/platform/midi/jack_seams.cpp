/*
 * Puts test definitions of jack_on_info_shutdown and jack_set_sample_rate_callback in front of
 * libjack's. Each one finds libjack's definition once through dlsym(RTLD_NEXT) and forwards to it.
 * The shutdown seam skips forwarding while a ScopedPlainShutdownOnly has set gIgnoreInfoShutdown.
 * The sample-rate seam records the callback under a mutex for LastSampleRateCallback.
 */
#include "tests/platform/midi/jack_seams.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace corvane::testing {
namespace {

std::atomic<bool> gIgnoreInfoShutdown{false};
std::mutex gSampleRateMutex;
SampleRateCallback gSampleRate;

// libjack's own definition of `name`.
template <typename Function>
Function Real(const char* name) {
  auto* function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  // Without libjack's definition behind this one, the seam cannot forward, so the process aborts.
  if (function == nullptr) std::abort();
  return function;
}

}  // namespace

ScopedPlainShutdownOnly::ScopedPlainShutdownOnly(bool plainOnly) { gIgnoreInfoShutdown.store(plainOnly); }
ScopedPlainShutdownOnly::~ScopedPlainShutdownOnly() { gIgnoreInfoShutdown.store(false); }

SampleRateCallback LastSampleRateCallback() {
  std::lock_guard<std::mutex> lock(gSampleRateMutex);
  return gSampleRate;
}

}  // namespace corvane::testing

extern "C" void jack_on_info_shutdown(jack_client_t* client, JackInfoShutdownCallback callback, void* arg) {
  using corvane::testing::Real;
  // A function-local static looks libjack's function up only on the first call, and its
  // initialization is thread-safe.
  static const auto real = Real<void (*)(jack_client_t*, JackInfoShutdownCallback, void*)>("jack_on_info_shutdown");
  if (!corvane::testing::gIgnoreInfoShutdown.load()) real(client, callback, arg);
}

extern "C" int jack_set_sample_rate_callback(jack_client_t* client, JackSampleRateCallback callback, void* arg) {
  using corvane::testing::Real;
  static const auto real =
      Real<int (*)(jack_client_t*, JackSampleRateCallback, void*)>("jack_set_sample_rate_callback");
  {
    std::lock_guard<std::mutex> lock(corvane::testing::gSampleRateMutex);
    // Each registration overwrites the last one, so only the newest client's callback is kept, and
    // it is recorded before the real call runs.
    corvane::testing::gSampleRate = {callback, arg};
  }
  return real(client, callback, arg);
}
