/*
 * Manages the multi-prompt roster of Vortan and AXO7 sessions. The roster is a list of text and
 * audio entries with blend weights, and the list position is the engine's prompt slot.
 * SetVortanPrompts and SetAxo7Prompts validate revisions and retained audio, then
 * CommitVortanRoster sends the texts and weights to the engine. RemapAxo7AudioEmbeddings moves
 * audio embeddings whose entries change position. The Refresh methods poll the engine for each
 * prompt's readiness, and the JSON methods report the roster, refreshing the Vortan status first.
 */
#include <algorithm>
#include <array>

#include "engine/engine_constants.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/prompt_completion.h"
#include "session/retained_audio_prompts.h"

using ilvarort::core::kEmbeddingSize;
using ilvarort::core::kPromptSlotCount;
using ilvarort::core::kStatusError;
using ilvarort::core::kStatusReady;

bool LiveSession::CheckRosterRevisions(std::uint64_t promptRevision, std::uint64_t blendRevision, std::string& code,
                                       std::string& message) const {
  // Both revisions must be strictly greater than the current ones: with a current revision of 4, a
  // request with 4 fails and one with 5 passes.
  if (promptRevision <= promptRevision_) {
    return Fail(code, message, "stale_prompt_revision", "promptRevision must increase monotonically");
  }
  if (blendRevision <= blendRevision_) {
    return Fail(code, message, "stale_blend_revision", "blendRevision must increase monotonically");
  }
  return true;
}

bool LiveSession::CheckRosterOperation(const std::string& sessionId, bool vortanOnly, std::uint64_t promptRevision,
                                       std::uint64_t blendRevision, std::string& code, std::string& message) const {
  // The checks short-circuit, so the first failure fills the code and message.
  return RequireHealthySession(sessionId, code, message) &&
         (!vortanOnly || RequireVortan(instrument_, code, message)) &&
         CheckRosterRevisions(promptRevision, blendRevision, code, message);
}

void LiveSession::PublishBlendWeights() {
  for (int i = 0; i < kPromptSlotCount; ++i) {
    // Slots with no weight get 0. With two weights, every slot from 2 up is set to 0.
    const float weight = static_cast<std::size_t>(i) < weights_.size() ? weights_[i] : 0.0f;
    runner_->blend_weights[i].store(weight, std::memory_order_relaxed);
  }
  // The version is bumped only after every weight store.
  runner_->blend_version.fetch_add(1);
}

std::vector<std::string> LiveSession::VortanEngineTexts() const {
  std::vector<std::string> texts;
  for (const VortanPrompt& entry : prompts_) {
    // Audio entries send an empty string, so the list stays aligned with the slots.
    texts.push_back(entry.kind == PromptKind::Text ? entry.text : std::string());
  }
  return texts;
}

void LiveSession::CommitVortanRoster(std::uint64_t newPromptRevision, std::uint64_t newBlendRevision,
                                     std::vector<VortanPrompt> roster, std::vector<float> newWeights) {
  promptRevision_ = newPromptRevision;
  blendRevision_ = newBlendRevision;
  prompts_ = std::move(roster);
  weights_ = std::move(newWeights);
  // Every entry goes back to Processing. A text entry expects its own text, and an audio entry
  // keeps the expectedKey copied from its retained prompt.
  for (VortanPrompt& entry : prompts_) {
    entry.status = PromptStatus::Processing;
    if (entry.kind == PromptKind::Text) entry.expectedKey = entry.text;
  }
  runner_->engine.set_text_prompts(VortanEngineTexts(), weights_);
  PublishBlendWeights();
}

bool LiveSession::SetVortanPrompts(const std::string& requestedSessionId, std::uint64_t newPromptRevision,
                                   std::uint64_t newBlendRevision, std::vector<VortanPrompt> roster,
                                   std::vector<float> newWeights, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (!RequireVortan(instrument_, code, message)) return false;
  if (!CheckRosterRevisions(newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  const int currentAt = FirstAudioEntryPosition(prompts_);
  const int replacementAt = FirstAudioEntryPosition(roster);
  // Either both rosters have no audio entry, or the first audio entry of each has the same id. Its
  // position may change.
  if ((currentAt < 0) != (replacementAt < 0) ||
      (currentAt >= 0 && prompts_[currentAt].id != roster[replacementAt].id)) {
    return Fail(code, message, "audio_prompt_not_loaded",
                "set_prompts must retain the current audio prompt; use the audio prompt "
                "operations to add or clear it");
  }
  if (currentAt >= 0) {
    roster[replacementAt].label = prompts_[currentAt].label;
    roster[replacementAt].expectedKey = prompts_[currentAt].expectedKey;
  }
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

bool LiveSession::SetAxo7Prompts(const std::string& requestedSessionId, std::uint64_t newPromptRevision,
                                 std::uint64_t newBlendRevision, std::vector<VortanPrompt> roster,
                                 std::vector<float> newWeights, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (!CheckRosterRevisions(newPromptRevision, newBlendRevision, code, message)) {
    return false;
  }
  if (!CopyRetainedAxo7AudioPrompts(prompts_, roster, std::nullopt, false, code, message)) {
    return false;
  }
  if (!RemapAxo7AudioEmbeddings(prompts_, roster, std::nullopt, code, message)) return false;
  CommitVortanRoster(newPromptRevision, newBlendRevision, std::move(roster), std::move(newWeights));
  return true;
}

bool LiveSession::SetVortanBlendWeights(const std::string& requestedSessionId, std::uint64_t requestPromptRevision,
                                        std::uint64_t newBlendRevision, std::vector<float> newWeights,
                                        std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  // Weights apply only to the roster they were computed for, so the prompt revision must match
  // exactly, while the blend revision must still increase.
  if (requestPromptRevision != promptRevision_) {
    return Fail(code, message, "prompt_revision_mismatch", "promptRevision does not match the active prompt roster");
  }
  if (newBlendRevision <= blendRevision_) {
    return Fail(code, message, "stale_blend_revision", "blendRevision must increase monotonically");
  }
  blendRevision_ = newBlendRevision;
  weights_ = std::move(newWeights);
  PublishBlendWeights();
  return true;
}

bool LiveSession::RemapAxo7AudioEmbeddings(const std::vector<VortanPrompt>& current,
                                           std::vector<VortanPrompt>& replacement,
                                           const std::optional<std::string>& promptId, std::string& code,
                                           std::string& message) {
  // Nothing is moved unless a retained audio entry changes position or the entry named by promptId
  // is being replaced.
  if (current.empty()) return true;
  bool moveDue = false;
  for (std::size_t j = 0; j < current.size(); ++j) {
    const VortanPrompt& entry = current[j];
    if (entry.kind != PromptKind::Audio) continue;
    if (promptId && entry.id == *promptId) moveDue = true;
    const int position = AudioEntryPosition(replacement, entry.id);
    if (position >= 0 && position != static_cast<int>(j)) moveDue = true;
  }
  if (!moveDue) return true;

  struct KeptEmbedding {
    int position;
    std::array<float, kEmbeddingSize> values;
  };
  std::vector<KeptEmbedding> kept;
  // Every embedding is collected before anything is cleared, so a missing or unready audio prompt
  // fails without touching the engine.
  for (std::size_t j = 0; j < current.size(); ++j) {
    const VortanPrompt& entry = current[j];
    if (entry.kind != PromptKind::Audio || (promptId && entry.id == *promptId)) continue;
    const int position = AudioEntryPosition(replacement, entry.id);
    if (position < 0 || entry.status != PromptStatus::Ready) {
      return Fail(code, message, "audio_prompt_processing", "wait for retained AXO7 audio prompts before moving them");
    }
    KeptEmbedding embedding{position, {}};
    if (!runner_->engine.get_audio_embedding(static_cast<int>(j), embedding.values.data())) {
      return Fail(code, message, "audio_prompt_processing", "a retained AXO7 audio prompt embedding is unavailable");
    }
    kept.push_back(embedding);
  }
  // All old audio slots are cleared, then each kept embedding is written at its new position. For
  // example, if audio x moves from slot 1 to slot 0, it is read from 1, slot 1 is cleared and slot
  // 0 is set.
  for (std::size_t j = 0; j < current.size(); ++j) {
    if (current[j].kind == PromptKind::Audio) {
      runner_->engine.set_audio_prompt_samples(static_cast<int>(j), "", nullptr, 0);
    }
  }
  for (const KeptEmbedding& embedding : kept) {
    runner_->set_audio_embedding(embedding.position, embedding.values.data());
    replacement[embedding.position].expectedKey = "audio";
  }
  return true;
}

void LiveSession::RefreshPromptStatus() {
  // This only polls while the status is Processing, so the fade reset after Ready happens once for
  // each prompt change.
  if (!runner_ || promptStatus_ != PromptStatus::Processing) return;
  const auto& engine = runner_->engine;
  const int encoder = engine.get_text_encoder_status();
  const int quantizer = engine.get_quantizer_status();
  const int slot = engine.get_prompt_status(0);
  const bool audio = promptKind_ == PromptKind::Audio;
  // The state of audio slot 0 is considered only for an audio prompt.
  if (encoder == kStatusError || quantizer == kStatusError || (audio && slot == kStatusError)) {
    promptStatus_ = PromptStatus::Error;
    return;
  }
  // Readiness also requires the cached text of slot 0 to be complete for the current engine text,
  // as IsCurrentPromptCompletion decides.
  if (encoder == kStatusReady && quantizer == kStatusReady &&
      IsCurrentPromptCompletion(!audio || slot == kStatusReady, engine.get_cached_text(0), engineText_)) {
    promptStatus_ = PromptStatus::Ready;
    RequestResetWithFade();
  }
}

void LiveSession::RefreshVortanPromptStatus(bool publish) {
  if (!runner_ || prompts_.empty()) return;
  const auto& engine = runner_->engine;
  const int encoder = engine.get_text_encoder_status();
  const int quantizer = engine.get_quantizer_status();
  const bool encoderFailed = encoder == kStatusError || quantizer == kStatusError;
  const bool encoderReady = encoder == kStatusReady && quantizer == kStatusReady;
  for (std::size_t i = 0; i < prompts_.size(); ++i) {
    VortanPrompt& entry = prompts_[i];
    if (entry.status != PromptStatus::Processing) continue;
    // An encoder or quantizer error marks every entry still processing as an error.
    if (encoderFailed) {
      entry.status = PromptStatus::Error;
      continue;
    }
    const int slot = engine.get_prompt_status(static_cast<int>(i));
    if (slot == kStatusError) {
      entry.status = PromptStatus::Error;
    } else if (encoderReady &&
               IsCurrentPromptCompletion(slot == kStatusReady, engine.get_cached_text(static_cast<int>(i)),
                                         entry.expectedKey)) {
      entry.status = PromptStatus::Ready;
    }
  }
  const bool allReady = std::all_of(prompts_.begin(), prompts_.end(),
                                    [](const VortanPrompt& e) { return e.status == PromptStatus::Ready; });
  // Weights are published and the fade reset is asked for once per prompt revision, and only when
  // every entry is Ready.
  if (publish && allReady && appliedPromptRevision_ != promptRevision_) {
    PublishBlendWeights();
    RequestResetWithFade();
    appliedPromptRevision_ = promptRevision_;
  }
}

corvane::json::Array LiveSession::VortanPromptsJSON() const {
  corvane::json::Array array;
  for (std::size_t i = 0; i < prompts_.size(); ++i) {
    const VortanPrompt& entry = prompts_[i];
    corvane::json::Object object{{"id", entry.id},
                                 {"kind", entry.kind == PromptKind::Audio ? "audio" : "text"},
                                 {"status", PromptStatusName(entry.status)},
                                 {"slot", static_cast<std::int64_t>(i)}};
    // Only audio entries carry a label.
    if (entry.kind == PromptKind::Audio) object.emplace("label", entry.label);
    array.emplace_back(std::move(object));
  }
  return array;
}

corvane::json::Array LiveSession::VortanWeightsJSON() const {
  corvane::json::Array array;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    // A weight beyond the end of the roster is reported with an empty id.
    const std::string id = i < prompts_.size() ? prompts_[i].id : std::string();
    array.emplace_back(corvane::json::Object{{"id", id}, {"weight", weights_[i]}});
  }
  return array;
}

corvane::json::Object LiveSession::VortanStateJSON() {
  // Refreshing with publish set means that reading the state can also publish the weights and
  // trigger the fade reset.
  RefreshVortanPromptStatus(true);
  return corvane::json::Object{{"promptRevision", promptRevision_},
                               {"blendRevision", blendRevision_},
                               {"prompts", VortanPromptsJSON()},
                               {"weights", VortanWeightsJSON()}};
}
