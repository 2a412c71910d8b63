// The rule that keeps loaded AXO7 audio prompts attached to their ids when a
// roster is replaced: positions may change, ids may not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/types.h"

// Every audio entry of current must reappear as an audio entry with the same
// id in replacement (except promptId's when removing), and every audio entry
// of replacement must be one of current's (or promptId's when adding). On
// success each retained entry of replacement takes label and expectedKey
// from current; on failure replacement is left as it was and code is
// "audio_prompt_not_loaded".
bool CopyRetainedAxo7AudioPrompts(const std::vector<VortanPrompt>& current, std::vector<VortanPrompt>& replacement,
                                  const std::optional<std::string>& promptId, bool removing, std::string& code,
                                  std::string& message);
