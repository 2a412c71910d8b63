// Closing a JACK client; both JACK layers use it.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/jack/jack_process_gate.h"

namespace corvane {

// Shuts the client's process gate first. When the server goes away,
// libjack's threads can end while one of them holds a lock that closing the
// client takes, and the close then waits for ever. So a client whose server
// is gone is closed on a thread of its own, and a close that has not
// returned within 2 s is left to that thread.
inline void CloseJackClient(jack_client_t* client, JackProcessGate& processGate, bool serverGone) {
  processGate.Shut();
  if (!serverGone) {
    jack_client_close(client);
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  std::thread([client, closed] {
    jack_client_close(client);
    closed->set_value();
  }).detach();
  done.wait_for(std::chrono::seconds(2));
}

}  // namespace corvane
