#include "tests/platform/midi/jack_seams.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace corvane::testing {
namespace {

std::atomic<bool> gIgnoreInfoShutdown{false};

// libjack's own definition of `name`.
template <typename Function>
Function Real(const char* name) {
  auto* function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  if (function == nullptr) std::abort();
  return function;
}

}  // namespace

ScopedPlainShutdownOnly::ScopedPlainShutdownOnly(bool plainOnly) {
  gIgnoreInfoShutdown.store(plainOnly);
}
ScopedPlainShutdownOnly::~ScopedPlainShutdownOnly() { gIgnoreInfoShutdown.store(false); }

}  // namespace corvane::testing

extern "C" void jack_on_info_shutdown(jack_client_t* client, JackInfoShutdownCallback callback,
                                      void* arg) {
  using corvane::testing::Real;
  static const auto real =
      Real<void (*)(jack_client_t*, JackInfoShutdownCallback, void*)>("jack_on_info_shutdown");
  if (!corvane::testing::gIgnoreInfoShutdown.load()) real(client, callback, arg);
}
