// The answers every operation handler shares: its failures, the running
// result and the roster result.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "service/request_context.h"

corvane::json::Object InvalidRequest(const RequestContext& context, std::string_view message);
corvane::json::Object SessionFailure(const RequestContext& context, const std::string& code,
                                     const std::string& message);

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
