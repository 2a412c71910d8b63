// A test seam in the session's start. When set, the start asks it after
// each step that succeeded whether to fail right there, as that step's own
// failure would, with the code and message it fills. Unset in the helper.
#pragma once

#include <string>

enum class StartStep { Lease, BankCleanup, Resources, Prompts, ModelLoad, Midi, Audio };

using StartFaultHook = bool (*)(StartStep step, std::string& code, std::string& message);

extern StartFaultHook gStartFaultHook;
