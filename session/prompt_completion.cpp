#include "session/prompt_completion.h"

// Both readiness and an exact text match are needed.
bool IsCurrentPromptCompletion(bool slotReady, std::string_view completedText, std::string_view expectedText) {
  return slotReady && completedText == expectedText;
}
