#include "service/signals.h"

#include <signal.h>

#include "platform/core/process_flags.h"

void HandleSignal(int) { gSignalReceived.store(1); }

void InstallSignalHandlers() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = HandleSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
