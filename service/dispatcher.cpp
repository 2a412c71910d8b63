/*
 * Routes one request to one handler. HandleRequest puts the request, bootstrap, session and
 * shutdown flag into a RequestContext, checks the three envelope strings and compares the token.
 * It then finds the op by linear search in a fixed name table. Handlers here and in the two ops
 * files each check their own fields from the context and return a complete success or failure
 * envelope. Of the handlers shown, only Shutdown sets the shutdown flag, and it stops the session
 * first.
 */
#include "service/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/capabilities.h"
#include "service/dispatcher_internal.h"
#include "service/envelopes.h"
#include "service/field_readers.h"
#include "service/operation_results.h"
#include "service/request_readers.h"
#include "session/live_session.h"

namespace json = corvane::json;

namespace {

struct Operation {
  std::string_view name;
  OperationHandler handle;
};

json::Object Handshake(RequestContext& context) {
  std::string error;
  // The empty key list means handshake accepts no fields of its own beyond the envelope.
  if (!HasExactKeys(context, {}, error)) return InvalidRequest(context, error);
  json::Object result;
  result.emplace("protocolVersion", json::Value(kProtocolVersion));
  result.emplace("helperVersion", json::Value(kHelperVersion));
  result.emplace("instanceId", json::Value(context.bootstrap.instanceId));
  result.emplace("pid", json::Value(getpid()));
  result.emplace("parentPid", json::Value(context.bootstrap.parentPid));
  result.emplace("capabilities", json::Value(HelperCapabilities()));
  return Success(context.requestId, std::move(result));
}

json::Object StatusOp(RequestContext& context) {
  std::string error;
  if (!HasExactKeys(context, {}, error)) return InvalidRequest(context, error);
  return Success(context.requestId, context.session.Status());
}

// The inference thread resets the model state and the render callback fades
// back in; the answer does not wait for either.
json::Object ResetOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  if (!ReadOnlySessionId(context, sessionId, error)) return InvalidRequest(context, error);
  // The health check runs inside the lambda before the reset request, so a session that fails it
  // is refused and never gets a reset.
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    if (!context.session.RequireHealthySession(sessionId, code, message)) return false;
    context.session.RequestResetWithFade();
    return true;
  });
}

json::Object StopOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  if (!ReadOnlySessionId(context, sessionId, error)) return InvalidRequest(context, error);
  std::string code;
  std::string message;
  if (!context.session.StopSession(sessionId, code, message)) return SessionFailure(context, code, message);
  json::Object result;
  result.emplace("sessionId", json::Value(sessionId));
  result.emplace("status", json::Value("stopped"));
  return Success(context.requestId, std::move(result));
}

json::Object Shutdown(RequestContext& context) {
  std::string error;
  if (!HasExactKeys(context, {}, error)) return InvalidRequest(context, error);
  // The session is stopped before the flag is set, so whoever reads shutdownRequested after this
  // returns finds the session already stopped.
  context.session.Stop();
  context.shutdownRequested = true;
  json::Object result;
  result.emplace("status", json::Value("shutting-down"));
  return Success(context.requestId, std::move(result));
}

// The count of 18 is fixed. If it were larger than the number of rows, the extra rows would have
// an empty name, which no op can match because op must be at least one character.
constexpr std::array<Operation, 18> kOperations = {{
    {"handshake", &Handshake},
    {"status", &StatusOp},
    {"start", &Start},
    {"update", &UpdateSession},
    {"set_prompts", &SetPromptsOp},
    {"set_blend_weights", &SetBlendWeightsOp},
    {"set_transport", &SetTransportOp},
    {"set_notes", &SetNotesOp},
    {"set_midi_source", &SetMidiSourceOp},
    {"set_audio_prompt", &SetAudioPromptOp},
    {"clear_audio_prompt", &ClearAudioPromptOp},
    {"save_bank", &SaveBankOp},
    {"load_bank", &LoadBankOp},
    {"factory_reset", &FactoryResetOp},
    {"prefill", &PrefillOp},
    {"reset", &ResetOp},
    {"stop", &StopOp},
    {"shutdown", &Shutdown},
}};

}  // namespace

// Starts from the XOR of the two lengths, so unequal lengths alone fail. It then ORs in the XOR of
// each byte up to the longer length, reading zero past the shorter string, with no early exit.
// Example: "ab" against "abc" starts at 2 XOR 3 = 1.
bool TokensMatch(std::string_view presented, std::string_view expected) {
  std::uint64_t difference = static_cast<std::uint64_t>(presented.size() ^ expected.size());
  const std::size_t longer = std::max(presented.size(), expected.size());
  for (std::size_t i = 0; i < longer; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<std::uint64_t>(a ^ b);
  }
  return difference == 0;
}

json::Object HandleRequest(const json::Object& request, const Bootstrap& bootstrap, LiveSession& session,
                           bool& shutdownRequested) {
  const json::Value* idValue = json::Find(request, "requestId");
  // The id is read leniently first, so even a malformed envelope's failure echoes the id it
  // carried. A missing or non-string requestId is echoed as an empty string.
  const std::string requestId = idValue != nullptr && idValue->IsString() ? *idValue->AsString() : std::string();
  RequestContext context{request, requestId, bootstrap, session, shutdownRequested};

  std::string error;
  std::string id;
  std::string token;
  std::string op;
  // Envelope fields are checked before the token, and the token before the op lookup. So a
  // malformed envelope is answered as invalid whatever its token, and an unauthenticated request
  // never reaches a handler.
  if (!ReadString(request, "requestId", id, 1, 200, error) ||
      !ReadString(request, "authToken", token, 1, 4096, error) || !ReadString(request, "op", op, 1, 40, error)) {
    return InvalidRequest(context, error);
  }
  if (!TokensMatch(token, bootstrap.authToken)) {
    return Failure(requestId, "unauthorized", "authentication failed");
  }
  for (const Operation& operation : kOperations) {
    if (operation.name == op) return operation.handle(context);
  }
  // Reached only when the token matched but no table row has this name.
  return Failure(requestId, "unknown_operation", "op is not supported");
}
