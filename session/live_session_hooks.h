// The live session's test seams, each unset (or at its helper value) in the
// helper; a test sets them on its own session.
#pragma once

#include <chrono>
#include <string>

enum class StartStep { Lease, BankCleanup, Resources, Prompts, ModelLoad, Midi, Audio };

struct LiveSessionHooks {
  // When set, the start asks it after each step that succeeded whether to
  // fail right there, as that step's own failure would, with the code and
  // message it fills.
  bool (*failAfterStartStep)(StartStep step, std::string& code, std::string& message) = nullptr;
  // When set, every change of the transport runs it between its two stores
  // (the session's playing flag, then the runner's pause), so a test can
  // race another change against that window.
  void (*betweenTransportStores)() = nullptr;
  // How long a start waits for its initial prompts.
  std::chrono::nanoseconds startPromptWait = std::chrono::seconds(60);
};
