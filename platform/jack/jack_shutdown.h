// Hearing of a server that goes away; both JACK layers use it.
#pragma once

#include <jack/jack.h>

namespace corvane {

// Registers `Gone` in both of libjack's forms: JACK 2 calls only the info
// form when both are set, PipeWire's JACK layer only the plain one. Gone
// runs on a thread of libjack and must only set flags.
template <void (*Gone)(void* arg)>
void OnJackServerGone(jack_client_t* client, void* arg) {
  jack_on_shutdown(
      client, [](void* self) { Gone(self); }, arg);
  jack_on_info_shutdown(
      client, [](jack_status_t, const char*, void* self) { Gone(self); }, arg);
}

}  // namespace corvane
