#include "service/signals.h"

#include <signal.h>

#include "platform/core/process_flags.h"

void HandleSignal(int) { gSignalReceived.store(1); }

void InstallSignalHandlers() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = HandleSignal;
  // As the platform's signal() does: a call in progress is finished, not
  // failed with EINTR; the loops see the flag on their next turn.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
