// When a prompt slot's completion belongs to the prompt the session expects.
#pragma once

#include <string_view>

// True only when the slot reports ready and its cached text is the text the
// session expects, so a completion of an earlier request is never taken for
// the current one.
bool IsCurrentPromptCompletion(bool slotReady, std::string_view completedText, std::string_view expectedText);
