// Test seams in the session's start. When set, the start asks the hook
// after each step that succeeded whether to fail right there, as that
// step's own failure would, with the code and message it fills. Unset in
// the helper.
#pragma once

#include <chrono>
#include <string>

enum class StartStep { Lease, BankCleanup, Resources, Prompts, ModelLoad, Midi, Audio };

using StartFaultHook = bool (*)(StartStep step, std::string& code, std::string& message);

extern StartFaultHook gStartFaultHook;

// How long a start waits for its initial prompts; 60 s unless a test
// shortens it.
extern std::chrono::nanoseconds gStartPromptWait;
