/*
 * Sets and clears audio prompts for the three instruments. Skiv has one audio prompt in engine
 * slot 0. A Vortan roster holds at most one audio entry, loaded in slot 0. AXO7 loads each audio
 * entry into the slot equal to its roster position. Every operation checks the session (and for
 * rosters the revisions) and decodes the file before it touches the engine, so a failed check or
 * decode leaves the engine and the stored prompt as they were. Roster operations end by committing
 * the replacement roster and weights through CommitVortanRoster.
 */
#include <string>
#include <vector>

#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/retained_audio_prompts.h"
#include "session/user_audio_decoding.h"

namespace {

// Returned when a Skiv-only operation reaches a session of another instrument.
constexpr const char* kSkivOnlyMessage = "Vortan audio prompts require a roster-bound prompt id";

// For promptId "p1" at prompt revision 7 the name is "corvane-audio-p1-7", so each revision gives
// the engine a new key even for the same id.
std::string RosterEngineName(const std::string& promptId, std::uint64_t promptRevision) {
  return "corvane-audio-" + promptId + "-" + std::to_string(promptRevision);
}

// Gives a roster's audio entry its decoded samples in the engine's slot,
// under a name that changes with each prompt revision.
void LoadAudioEntry(ilvarort::core::MLXEngine& engine, int slot, VortanPrompt& entry, const std::string& label,
                    const std::vector<float>& samples, std::uint64_t promptRevision) {
  // The label and expected key are written into the roster entry before the commit, so the
  // committed roster carries the engine name just loaded.
  entry.label = label;
  entry.expectedKey = RosterEngineName(entry.id, promptRevision);
  engine.set_audio_prompt_samples(slot, entry.expectedKey, samples.data(), samples.size());
}

}  // namespace

bool LiveSession::SetSkivAudioPrompt(const std::string& requestedSessionId, const std::filesystem::path& path,
                                     const AudioPromptIdentity& identity, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (instrument_ != InstrumentId::Skiv) {
    return Fail(code, message, "unsupported_instrument_operation", kSkivOnlyMessage);
  }
  std::vector<float> samples;
  std::string label;
  if (!DecodeAudioPrompt(path, identity, samples, label, code, message)) return false;
  // Each new Skiv audio prompt bumps the revision; from revision 3 the engine name becomes
  // "corvane-audio-4". The status stays Processing until a refresh reports otherwise.
  promptRevision_ += 1;
  promptKind_ = PromptKind::Audio;
  audioLabel_ = label;
  engineText_ = "corvane-audio-" + std::to_string(promptRevision_);
  promptStatus_ = PromptStatus::Processing;
  runner_->engine.set_audio_prompt_samples(0, engineText_, samples.data(), samples.size());
  return true;
}

bool LiveSession::ClearSkivAudioPrompt(const std::string& requestedSessionId, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (instrument_ != InstrumentId::Skiv) {
    return Fail(code, message, "unsupported_instrument_operation", kSkivOnlyMessage);
  }
  // Reapplies the kept text prompt promptText_, which also ends the audio prompt kind.
  SetTextPrompt(promptText_);
  return true;
}

bool LiveSession::SetVortanAudioPrompt(const std::string& requestedSessionId, const std::string& promptId,
                                       std::uint64_t newPromptRevision, std::uint64_t newBlendRevision,
                                       std::vector<VortanPrompt> roster, std::vector<float> newWeights,
                                       const std::filesystem::path& path, const AudioPromptIdentity& identity,
                                       std::string& code, std::string& message) {
  if (!CheckRosterOperation(requestedSessionId, true, newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  // The prompt to load must be the first audio entry of the replacement roster; it is loaded into
  // slot 0.
  const int position = FirstAudioEntryPosition(roster);
  if (position < 0 || roster[position].id != promptId) {
    return Fail(code, message, "audio_prompt_not_loaded", "promptId must identify the slot-zero audio prompt");
  }
  const int current = FirstAudioEntryPosition(prompts_);
  // Replacing the current audio prompt's samples under the same id is allowed; switching to a
  // different id needs a clear first.
  if (current >= 0 && prompts_[current].id != promptId) {
    return Fail(code, message, "audio_prompt_not_loaded",
                "clear the current audio prompt before selecting another one");
  }
  std::vector<float> samples;
  std::string label;
  if (!DecodeAudioPrompt(path, identity, samples, label, code, message)) return false;
  // Slot 0 is emptied before the new samples load only when a previous audio prompt is held.
  if (current >= 0) runner_->engine.set_audio_prompt_samples(0, "", nullptr, 0);
  LoadAudioEntry(runner_->engine, 0, roster[position], label, samples, newPromptRevision);
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

bool LiveSession::SetAxo7AudioPrompt(const std::string& requestedSessionId, const std::string& promptId,
                                     std::uint64_t newPromptRevision, std::uint64_t newBlendRevision,
                                     std::vector<VortanPrompt> roster, std::vector<float> newWeights,
                                     const std::filesystem::path& path, const AudioPromptIdentity& identity,
                                     std::string& code, std::string& message) {
  if (!CheckRosterOperation(requestedSessionId, false, newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  // AXO7 needs promptId to be an audio entry of the replacement roster, not only the first one.
  if (AudioEntryPosition(roster, promptId) < 0) {
    return Fail(code, message, "audio_prompt_not_loaded", "promptId must identify an AXO7 audio prompt");
  }
  if (!CopyRetainedAxo7AudioPrompts(prompts_, roster, promptId, false, code, message)) {
    return false;
  }
  std::vector<float> samples;
  std::string label;
  if (!DecodeAudioPrompt(path, identity, samples, label, code, message)) return false;
  // Embeddings are remapped between the current and the replacement roster before the slot is
  // looked up, and a failure here leaves the engine untouched.
  if (!RemapAxo7AudioEmbeddings(prompts_, roster, promptId, code, message)) return false;
  // The engine slot is the entry's position in the replacement roster.
  const int slot = AudioEntryPosition(roster, promptId);
  runner_->engine.set_audio_prompt_samples(slot, "", nullptr, 0);
  LoadAudioEntry(runner_->engine, slot, roster[slot], label, samples, newPromptRevision);
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

bool LiveSession::ClearVortanAudioPrompt(const std::string& requestedSessionId, const std::string& promptId,
                                         std::uint64_t newPromptRevision, std::uint64_t newBlendRevision,
                                         std::vector<VortanPrompt> roster, std::vector<float> newWeights,
                                         std::string& code, std::string& message) {
  if (!CheckRosterOperation(requestedSessionId, true, newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  const int current = FirstAudioEntryPosition(prompts_);
  // Three rules: an audio prompt is loaded, it carries promptId, and the replacement roster has no
  // audio entry left.
  if (current < 0 || prompts_[current].id != promptId || FirstAudioEntryPosition(roster) >= 0) {
    return Fail(code, message, "audio_prompt_not_loaded",
                "promptId must identify the current audio prompt and the replacement roster "
                "must be text-only");
  }
  runner_->engine.set_audio_prompt_samples(0, "", nullptr, 0);
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

bool LiveSession::ClearAxo7AudioPrompt(const std::string& requestedSessionId, const std::string& promptId,
                                       std::uint64_t newPromptRevision, std::uint64_t newBlendRevision,
                                       std::vector<VortanPrompt> roster, std::vector<float> newWeights,
                                       std::string& code, std::string& message) {
  if (!CheckRosterOperation(requestedSessionId, false, newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  if (AudioEntryPosition(prompts_, promptId) < 0) {
    return Fail(code, message, "audio_prompt_not_loaded", "promptId does not identify a loaded AXO7 audio prompt");
  }
  if (!CopyRetainedAxo7AudioPrompts(prompts_, roster, promptId, true, code, message)) {
    return false;
  }
  // After the retained prompts are copied, the cleared id must not be present in the replacement
  // roster.
  if (AudioEntryPosition(roster, promptId) >= 0) {
    return Fail(code, message, "audio_prompt_not_loaded",
                "the replacement roster must clear the selected audio prompt");
  }
  if (!RemapAxo7AudioEmbeddings(prompts_, roster, promptId, code, message)) return false;
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

corvane::json::Object LiveSession::PromptJSON() {
  // Refreshes first so the reported status is current; "label" appears only for an audio prompt.
  RefreshPromptStatus();
  corvane::json::Object object{{"kind", promptKind_ == PromptKind::Audio ? "audio" : "text"},
                               {"status", PromptStatusName(promptStatus_)},
                               {"revision", promptRevision_}};
  if (promptKind_ == PromptKind::Audio) object.emplace("label", audioLabel_);
  return object;
}
