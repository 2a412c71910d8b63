// Closing a JACK client; both JACK layers use it.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace corvane {

// When the server goes away, libjack's threads can end while one of them
// holds a lock that closing the client takes, and the close then waits for
// ever. So a client whose server is gone is closed on a thread of its own,
// and a close that has not returned within 2 s is left to that thread.
inline void CloseJackClient(jack_client_t* client, bool serverGone) {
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
