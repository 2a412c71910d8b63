// What the dispatcher's operation handlers share: the request context, the
// key-set check with the envelope keys, and the result objects.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "service/bootstrap.h"
#include "session/live_session.h"

// Everything an operation sees of its request.
struct RequestContext {
  const corvane::json::Object& request;
  const std::string& requestId;  // echoed in every response
  const Bootstrap& bootstrap;
  LiveSession& session;
  bool& shutdownRequested;
};

using OperationHandler = corvane::json::Object (*)(RequestContext& context);

corvane::json::Object InvalidRequest(const RequestContext& context, std::string_view message);
corvane::json::Object SessionFailure(const RequestContext& context, const std::string& code,
                                     const std::string& message);

// The envelope keys plus the operation's own.
bool HasExactKeys(const RequestContext& context, std::initializer_list<std::string_view> ownKeys, std::string& error);

bool HasKey(const corvane::json::Object& object, std::string_view key);

// {"sessionId": ..., "status": "running"}.
corvane::json::Object RunningResult(const std::string& sessionId);
corvane::json::Object Running(const RequestContext& context, const std::string& sessionId);
// Runs a session call that fills code and message when it fails, and
// answers its failure or the running result.
template <typename SessionCall>
corvane::json::Object RunningAfter(const RequestContext& context, const std::string& sessionId, SessionCall&& call) {
  std::string code;
  std::string message;
  if (!call(code, message)) return SessionFailure(context, code, message);
  return Running(context, sessionId);
}
// The running result plus the session's roster state.
corvane::json::Object RosterResult(const RequestContext& context, const std::string& sessionId);

bool ReadSessionId(const corvane::json::Object& request, std::string& sessionId, std::string& error);
// "sessionId" alone, for the operations that carry nothing else.
bool ReadOnlySessionId(const RequestContext& context, std::string& sessionId, std::string& error);
bool ReadPath(const corvane::json::Object& request, std::string& path, std::string& error);

// Session operations by request "op".
corvane::json::Object Start(RequestContext& context);
corvane::json::Object UpdateSession(RequestContext& context);
corvane::json::Object SetTransportOp(RequestContext& context);
corvane::json::Object SetNotesOp(RequestContext& context);
corvane::json::Object SetMidiSourceOp(RequestContext& context);
corvane::json::Object SaveBankOp(RequestContext& context);
corvane::json::Object LoadBankOp(RequestContext& context);
corvane::json::Object FactoryResetOp(RequestContext& context);
corvane::json::Object PrefillOp(RequestContext& context);

// Prompt operations.
corvane::json::Object SetPromptsOp(RequestContext& context);
corvane::json::Object SetBlendWeightsOp(RequestContext& context);
corvane::json::Object SetAudioPromptOp(RequestContext& context);
corvane::json::Object ClearAudioPromptOp(RequestContext& context);
