// Rosters, blend weights and audio prompts: the reader and the session
// operation follow the instrument of the session's last start.
#include <cstdint>
#include <string>
#include <vector>

#include "service/dispatcher_internal.h"
#include "service/envelopes.h"
#include "service/field_readers.h"
#include "service/operation_results.h"
#include "service/request_readers.h"
#include "service/roster_readers.h"
#include "session/live_session.h"

namespace json = corvane::json;

namespace {

// Holds the parsed parts of one roster request. The prompts and weights are moved into the session
// call, so nothing reads them after it.
struct RosterChange {
  std::string sessionId;
  std::string promptId;
  std::uint64_t promptRevision = 0;
  std::uint64_t blendRevision = 0;
  std::vector<VortanPrompt> prompts;
  std::vector<float> weights;
};

// Any instrument other than AXO7, Skiv included, takes the Vortan reader and the Vortan session
// call below.
bool IsAxo7(const RequestContext& context) { return context.session.instrument() == InstrumentId::Axo7; }

// The revisions, the roster with the instrument's reader and the weights
// against it.
bool ReadRoster(const RequestContext& context, bool allowAudio, RosterChange& change, std::string& error) {
  const json::Object& request = context.request;
  // Revisions are read before the roster, so a bad revision fails without parsing any prompts. The
  // weights are then checked against the prompts just read, not against the session's current
  // roster.
  if (!ReadPositiveRevision(request, "promptRevision", change.promptRevision, error) ||
      !ReadPositiveRevision(request, "blendRevision", change.blendRevision, error)) {
    return false;
  }
  const bool read = IsAxo7(context) ? ReadAxo7Prompts(request, "prompts", allowAudio, change.prompts, error)
                                    : ReadVortanPrompts(request, "prompts", allowAudio, change.prompts, error);
  return read && ReadVortanWeights(request, "weights", change.prompts, change.weights, error);
}

bool ReadPromptId(const json::Object& request, std::string& promptId, std::string& error) {
  return ReadString(request, "promptId", promptId, 1, 200, error);
}

}  // namespace

json::Object SetPromptsOp(RequestContext& context) {
  std::string error;
  RosterChange change;
  // The checks run left to right and stop at the first failure, whose message is the one returned.
  // This roster may carry audio prompts.
  if (!HasExactKeys(context, {"sessionId", "promptRevision", "blendRevision", "prompts", "weights"}, error) ||
      !ReadSessionId(context.request, change.sessionId, error) || !ReadRoster(context, true, change, error)) {
    return InvalidRequest(context, error);
  }
  LiveSession& session = context.session;
  std::string code;
  std::string message;
  // A refusal from the session is answered through SessionFailure with the session's own code and
  // message. The invalid-request answer is kept for malformed input.
  const bool changed =
      IsAxo7(context) ? session.SetAxo7Prompts(change.sessionId, change.promptRevision, change.blendRevision,
                                               std::move(change.prompts), std::move(change.weights), code, message)
                      : session.SetVortanPrompts(change.sessionId, change.promptRevision, change.blendRevision,
                                                 std::move(change.prompts), std::move(change.weights), code, message);
  if (!changed) return SessionFailure(context, code, message);
  return RosterResult(context, change.sessionId);
}

json::Object SetBlendWeightsOp(RequestContext& context) {
  const json::Object& request = context.request;
  std::string error;
  RosterChange change;
  // This request carries no prompts, so the weights are checked against the session's current
  // roster. Unlike the other roster ops, this one always uses the Vortan weights reader and
  // setter, whatever the instrument.
  if (!HasExactKeys(context, {"sessionId", "promptRevision", "blendRevision", "weights"}, error) ||
      !ReadSessionId(request, change.sessionId, error) ||
      !ReadPositiveRevision(request, "promptRevision", change.promptRevision, error) ||
      !ReadPositiveRevision(request, "blendRevision", change.blendRevision, error) ||
      !ReadVortanWeights(request, "weights", context.session.roster(), change.weights, error)) {
    return InvalidRequest(context, error);
  }
  std::string code;
  std::string message;
  if (!context.session.SetVortanBlendWeights(change.sessionId, change.promptRevision, change.blendRevision,
                                             std::move(change.weights), code, message)) {
    return SessionFailure(context, code, message);
  }
  return RosterResult(context, change.sessionId);
}

json::Object SetAudioPromptOp(RequestContext& context) {
  const json::Object& request = context.request;
  std::string error;
  // Only the presence of promptId picks the form and its key set. Without it, a path and a file
  // identity set the single Skiv audio prompt. With it, the full roster travels along with the id
  // of the prompt to change.
  const bool forRoster = HasKey(request, "promptId");
  const bool keysMatch =
      forRoster
          ? HasExactKeys(context,
                         {"sessionId", "promptId", "promptRevision", "blendRevision", "prompts", "weights", "path",
                          "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs", "expectedCtimeNs"},
                         error)
          : HasExactKeys(context,
                         {"sessionId", "path", "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs",
                          "expectedCtimeNs"},
                         error);
  RosterChange change;
  std::string path;
  AudioPromptIdentity identity;
  // Both forms read the session id, path and identity first. The roster form's own fields are read
  // only after the Skiv branch has been passed.
  if (!keysMatch || !ReadSessionId(request, change.sessionId, error) || !ReadPath(request, path, error) ||
      !ReadAudioPromptIdentity(request, identity, error)) {
    return InvalidRequest(context, error);
  }
  LiveSession& session = context.session;
  std::string code;
  std::string message;
  if (!forRoster) {
    if (!session.SetSkivAudioPrompt(change.sessionId, path, identity, code, message)) {
      return SessionFailure(context, code, message);
    }
    // The Skiv form answers with the running result plus the session's prompt as it now stands.
    json::Object result = RunningResult(change.sessionId);
    result.emplace("prompt", json::Value(session.PromptJSON()));
    return Success(context.requestId, std::move(result));
  }
  // A bad promptId or roster here is still an invalid request, even though the key set has already
  // matched.
  if (!ReadPromptId(request, change.promptId, error) || !ReadRoster(context, true, change, error)) {
    return InvalidRequest(context, error);
  }
  const bool set = IsAxo7(context)
                       ? session.SetAxo7AudioPrompt(change.sessionId, change.promptId, change.promptRevision,
                                                    change.blendRevision, std::move(change.prompts),
                                                    std::move(change.weights), path, identity, code, message)
                       : session.SetVortanAudioPrompt(change.sessionId, change.promptId, change.promptRevision,
                                                      change.blendRevision, std::move(change.prompts),
                                                      std::move(change.weights), path, identity, code, message);
  if (!set) return SessionFailure(context, code, message);
  return RosterResult(context, change.sessionId);
}

json::Object ClearAudioPromptOp(RequestContext& context) {
  const json::Object& request = context.request;
  std::string error;
  LiveSession& session = context.session;
  std::string code;
  std::string message;
  RosterChange change;
  // Without promptId this is the Skiv form, which reads only the session id.
  if (!HasKey(request, "promptId")) {
    if (!ReadOnlySessionId(context, change.sessionId, error)) return InvalidRequest(context, error);
    if (!session.ClearSkivAudioPrompt(change.sessionId, code, message)) return SessionFailure(context, code, message);
    return Running(context, change.sessionId);
  }
  // An AXO7 roster keeps its other audio prompts; a Vortan roster holds none
  // once its one audio prompt is cleared.
  if (!HasExactKeys(context, {"sessionId", "promptId", "promptRevision", "blendRevision", "prompts", "weights"},
                    error) ||
      !ReadSessionId(request, change.sessionId, error) || !ReadPromptId(request, change.promptId, error) ||
      !ReadRoster(context, IsAxo7(context), change, error)) {
    return InvalidRequest(context, error);
  }
  // The roster above was read with allowAudio set by the instrument. A Vortan session's
  // replacement roster refuses audio prompts, and an AXO7 one accepts them.
  const bool cleared =
      IsAxo7(context)
          ? session.ClearAxo7AudioPrompt(change.sessionId, change.promptId, change.promptRevision, change.blendRevision,
                                         std::move(change.prompts), std::move(change.weights), code, message)
          : session.ClearVortanAudioPrompt(change.sessionId, change.promptId, change.promptRevision,
                                           change.blendRevision, std::move(change.prompts), std::move(change.weights),
                                           code, message);
  // Every roster-form change in this file answers with RosterResult.
  if (!cleared) return SessionFailure(context, code, message);
  return RosterResult(context, change.sessionId);
}
