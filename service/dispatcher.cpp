#include "service/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "service/capabilities.h"
#include "service/envelopes.h"
#include "service/field_readers.h"

namespace json = corvane::json;

namespace {

// Everything an operation sees of its request.
struct RequestContext {
  const json::Object& request;
  const std::string& requestId;  // echoed in every response
  const Bootstrap& bootstrap;
  SessionHooks& session;
  bool& shutdownRequested;
};

using OperationHandler = json::Object (*)(RequestContext& context);

struct Operation {
  std::string_view name;
  OperationHandler handle;
};

json::Object InvalidRequest(const RequestContext& context, std::string_view message) {
  return Failure(context.requestId, "invalid_request", message);
}

// The envelope keys plus the operation's own.
template <std::size_t N>
bool HasExactKeys(const RequestContext& context, const std::array<std::string_view, N>& ownKeys,
                  std::string& error) {
  std::array<std::string_view, N + 3> keys{"requestId", "authToken", "op"};
  std::copy(ownKeys.begin(), ownKeys.end(), keys.begin() + 3);
  return ExactKeys(context.request, keys, error);
}

json::Object Handshake(RequestContext& context) {
  std::string error;
  if (!HasExactKeys(context, std::array<std::string_view, 0>{}, error)) return InvalidRequest(context, error);
  json::Object result;
  result.emplace("protocolVersion", json::Value(kProtocolVersion));
  result.emplace("helperVersion", json::Value(kHelperVersion));
  result.emplace("instanceId", json::Value(context.bootstrap.instanceId));
  result.emplace("pid", json::Value(getpid()));
  result.emplace("parentPid", json::Value(context.bootstrap.parentPid));
  result.emplace("capabilities", json::Value(HelperCapabilities()));
  return Success(context.requestId, std::move(result));
}

json::Object Shutdown(RequestContext& context) {
  std::string error;
  if (!HasExactKeys(context, std::array<std::string_view, 0>{}, error)) return InvalidRequest(context, error);
  context.session.Stop();
  context.shutdownRequested = true;
  json::Object result;
  result.emplace("status", json::Value("shutting-down"));
  return Success(context.requestId, std::move(result));
}

// The operations that need the live session join this table with it.
constexpr std::array<Operation, 2> kOperations = {{
    {"handshake", &Handshake},
    {"shutdown", &Shutdown},
}};

}  // namespace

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

json::Object HandleRequest(const json::Object& request, const Bootstrap& bootstrap, SessionHooks& session,
                           bool& shutdownRequested) {
  const json::Value* idValue = json::Find(request, "requestId");
  const std::string requestId = idValue != nullptr && idValue->IsString() ? *idValue->AsString() : std::string();
  RequestContext context{request, requestId, bootstrap, session, shutdownRequested};

  std::string error;
  std::string id;
  std::string token;
  std::string op;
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
  return Failure(requestId, "unknown_operation", "op is not supported");
}
