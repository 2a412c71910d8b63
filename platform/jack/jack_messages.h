// JACK prints to standard error unless told otherwise; the helper's
// streams carry only its own lines, so both JACK layers drop JACK's.
#pragma once

#include <jack/jack.h>

#include <mutex>

namespace corvane {

inline void DropJackMessage(const char*) {}

// Once per process, before the first client opens.
inline void SilenceJackMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(DropJackMessage);
    jack_set_info_function(DropJackMessage);
  });
}

}  // namespace corvane
