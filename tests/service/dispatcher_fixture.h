// A dispatcher over a live session that has not started, with a known
// bootstrap; requests are written as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "service/dispatcher.h"
#include "service/envelopes.h"
#include "session/live_session.h"
#include "tests/service/json_fixture.h"
#include "tests/session/live_session_test_access.h"

inline constexpr char kDispatcherToken[] = "0123456789abcdef0123456789abcdef";

class Dispatcher : public testing::Test {
 protected:
  Dispatcher() {
    bootstrap_.authToken = kDispatcherToken;
    bootstrap_.instanceId = "instance-7";
    bootstrap_.parentPid = 4242;
  }

  // The encoded response line of a request given as JSON text.
  std::string Answer(const std::string& request) {
    shutdownRequested_ = false;
    return EncodeObject(HandleRequest(ObjectFrom(request), bootstrap_, session_, shutdownRequested_)).value_or("");
  }

  // The response to operation op with request id "r" and the right token;
  // fields is the rest of the object's members, without braces.
  std::string AnswerOp(const std::string& op, const std::string& fields = "") {
    std::string request =
        R"({"requestId":"r","authToken":")" + std::string(kDispatcherToken) + R"(","op":")" + op + "\"";
    if (!fields.empty()) request += "," + fields;
    return Answer(request + "}");
  }

  static std::string FailureLine(const std::string& requestId, const std::string& code, const std::string& message) {
    return *EncodeObject(Failure(requestId, code, message));
  }

  // A session the dispatcher sees as running under id "s" (its output is
  // not, so health checks fail with "generation_failed").
  void PretendRunning() {
    LiveSessionTestAccess::running(session_) = true;
    LiveSessionTestAccess::sessionId(session_) = "s";
  }

  Bootstrap bootstrap_;
  LiveSession session_;
  bool shutdownRequested_ = false;
};
