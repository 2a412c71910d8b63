// Everything an operation handler sees of its request.
#pragma once

#include <string>

#include "platform/json/json.h"
#include "service/bootstrap.h"

class LiveSession;

struct RequestContext {
  const corvane::json::Object& request;
  const std::string& requestId;  // echoed in every response
  const Bootstrap& bootstrap;
  LiveSession& session;
  bool& shutdownRequested;
};

using OperationHandler = corvane::json::Object (*)(RequestContext& context);
