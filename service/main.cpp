// corvane-ilvaro-live: the live generation helper.
#include <string_view>

#include "platform/core/autorelease_pool.h"
#include "service/protocol_test.h"
#include "service/self_test.h"
#include "service/server.h"
#include "service/signals.h"

namespace {

constexpr int kExitUsage = 64;

}  // namespace

// The autorelease pool lasts the whole run, and signal handlers are installed before any mode
// starts.
int main(int argc, char** argv) {
  [[maybe_unused]] ScopedAutoreleasePool pool;
  InstallSignalHandlers();

  if (argc == 2 && std::string_view(argv[1]) == "serve") return RunServer();
  if (argc == 3 && std::string_view(argv[1]) == "self-test" && std::string_view(argv[2]) == "--json") {
    return RunSelfTest();
  }
  if (argc == 3 && std::string_view(argv[1]) == "protocol-test" && std::string_view(argv[2]) == "--json") {
    return RunProtocolTest();
  }
  // Any other argument shape, including extra arguments, exits with this code and writes nothing.
  return kExitUsage;
}
