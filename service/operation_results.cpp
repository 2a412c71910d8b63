/*
 * Builds the response objects handlers return, each through the Failure or Success envelope keyed
 * by the request's id. InvalidRequest fixes the code to invalid_request, SessionFailure passes the
 * session's code through, and the roster result extends the running result's sessionId and status
 * fields.
 */
#include "service/operation_results.h"

#include "service/envelopes.h"
#include "session/live_session.h"

namespace json = corvane::json;

json::Object InvalidRequest(const RequestContext& context, std::string_view message) {
  return Failure(context.requestId, "invalid_request", message);
}

json::Object SessionFailure(const RequestContext& context, const std::string& code, const std::string& message) {
  return Failure(context.requestId, code, message);
}

json::Object RunningResult(const std::string& sessionId) {
  json::Object result;
  result.emplace("sessionId", json::Value(sessionId));
  result.emplace("status", json::Value("running"));
  return result;
}

json::Object Running(const RequestContext& context, const std::string& sessionId) {
  return Success(context.requestId, RunningResult(sessionId));
}

json::Object RosterResult(const RequestContext& context, const std::string& sessionId) {
  json::Object result = RunningResult(sessionId);
  // insert_or_assign lets a roster key named sessionId or status replace the running value instead
  // of being dropped.
  for (auto& [key, value] : context.session.VortanStateJSON()) result.insert_or_assign(key, std::move(value));
  return Success(context.requestId, std::move(result));
}
