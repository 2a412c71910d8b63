// A port's buffer in a process callback; both JACK layers and the tests'
// JACK clients take theirs through it.
#pragma once

#include <jack/jack.h>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, std::size_t size,
                                        const char* description);
#endif

namespace corvane {

// Port buffers are libjack's shared memory. The server orders the clients
// that share one from another process, where ThreadSanitizer cannot see
// it, and a client that runs late even overlaps the next cycle of the one
// that feeds it. So ThreadSanitizer is told to leave that memory alone;
// everything else a callback touches is still checked.
inline void* JackPortBuffer(jack_client_t* client, jack_port_t* port, jack_nframes_t frames) {
  void* buffer = jack_port_get_buffer(port, frames);
#if defined(__SANITIZE_THREAD__)
  if (buffer != nullptr) {
    AnnotateBenignRaceSized(__FILE__, __LINE__, buffer, jack_port_type_get_buffer_size(client, jack_port_type(port)),
                            "JACK port buffer");
  }
#else
  (void)client;
#endif
  return buffer;
}

}  // namespace corvane
