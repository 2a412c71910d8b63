/*
 * Checks a replacement AXO7 roster against the current one for audio entries only, then carries
 * their label and expected key over. The first two passes only read, so a refusal leaves
 * replacement unchanged. Each loaded audio entry must reappear under the same id unless it is the
 * one being removed. A new audio id is allowed only as the promptId of a call that is not a
 * removal.
 */
#include "session/retained_audio_prompts.h"

namespace {

// The audio entry with that id, in a const or a mutable roster; null when none.
template <typename Roster>
auto* FindAudioEntry(Roster& roster, const std::string& id) {
  // decltype gives a const pointer for a const roster and a mutable one otherwise.
  decltype(&roster.front()) found = nullptr;
  for (auto& entry : roster) {
    if (entry.kind == PromptKind::Audio && entry.id == id) {
      found = &entry;
      break;
    }
  }
  return found;
}

bool Refuse(const char* text, std::string& code, std::string& message) {
  code = "audio_prompt_not_loaded";
  message = text;
  return false;
}

}  // namespace

bool CopyRetainedAxo7AudioPrompts(const std::vector<VortanPrompt>& current, std::vector<VortanPrompt>& replacement,
                                  const std::optional<std::string>& promptId, bool removing, std::string& code,
                                  std::string& message) {
  const auto isRemoved = [&](const VortanPrompt& entry) { return removing && promptId && entry.id == *promptId; };
  for (const VortanPrompt& entry : current) {
    if (entry.kind != PromptKind::Audio || isRemoved(entry)) continue;
    if (FindAudioEntry(replacement, entry.id) == nullptr) {
      return Refuse("loaded AXO7 audio prompts must retain their id", code, message);
    }
  }
  for (const VortanPrompt& entry : replacement) {
    if (entry.kind != PromptKind::Audio || FindAudioEntry(current, entry.id) != nullptr) continue;
    // The one exception is the entry this call itself adds.
    if (promptId && !removing && entry.id == *promptId) continue;
    return Refuse("new AXO7 audio prompts must use set_audio_prompt", code, message);
  }
  for (const VortanPrompt& entry : current) {
    if (entry.kind != PromptKind::Audio || isRemoved(entry)) continue;
    // The first pass guarantees a namesake, so this pointer is never null.
    VortanPrompt* namesake = FindAudioEntry(replacement, entry.id);
    namesake->label = entry.label;
    namesake->expectedKey = entry.expectedKey;
  }
  return true;
}
