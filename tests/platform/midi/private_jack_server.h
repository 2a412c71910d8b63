// A JACK dummy server of a test's own, under a unique server name, killed
// when the holder goes. Clients opened after Start() find it through
// JACK_DEFAULT_SERVER. A process that links this runs in a mount namespace
// of its own with a private /dev/shm (it must run as root), so nothing JACK
// makes there is shared with other processes or outlives the test.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::testing {

class ScopedJackServer {
 public:
  ScopedJackServer() = default;
  ~ScopedJackServer() { Kill(); }
  ScopedJackServer(const ScopedJackServer&) = delete;
  ScopedJackServer& operator=(const ScopedJackServer&) = delete;

  // Starts `jackd --no-realtime -n NAME -d dummy -r RATE -p 256 -P PORTS`,
  // waits until a client can open on it and points JACK_DEFAULT_SERVER at it.
  // Call it before any JACK client of the test exists. A missing jackd is an
  // error, never a skip.
  bool Start(int sampleRate, std::string* error, int playbackPorts = 2);
  // Ends the server (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void Kill();

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Points JACK_DEFAULT_SERVER at a name no server uses.
void UseServerThatIsNotRunning();

}  // namespace corvane::testing
