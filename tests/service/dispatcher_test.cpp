// The dispatcher's envelope: request id rule, envelope readers, token,
// operation names, and the operations that need no session.
#include "service/dispatcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "service/envelopes.h"
#include "tests/service/dispatcher_fixture.h"

namespace json = corvane::json;

namespace {

constexpr const char* kToken = kDispatcherToken;

TEST_F(Dispatcher, EnvelopeFailuresComeBeforeTheTokenAndFollowTheRequestIdRule) {
  // 300 bytes is past the requestId length limit, yet the failure still echoes the over-long id. A
  // missing or non-string id echoes "".
  const std::string id300(300, 'r');
  // 41 bytes is past op's length limit. These rows carry a wrong token, so they show op's shape is
  // checked before the token.
  const std::string op41(41, 'o');
  struct Case {
    std::string request;
    std::string echoedId;
    std::string code;
    std::string message;
  };
  // echoedId is the requestId the failure must carry. An id that is absent or of the wrong type
  // becomes "".
  const std::vector<Case> cases = {
      {R"({"requestId":7,"authToken":"t","op":"handshake"})", "", "invalid_request", "requestId must be a string"},
      {R"({"authToken":"t","op":"handshake"})", "", "invalid_request", "requestId must be a string"},
      {R"({"requestId":")" + id300 + R"(","authToken":"t","op":"handshake"})", id300, "invalid_request",
       "requestId has an invalid length"},
      {R"({"requestId":"","authToken":"t","op":"handshake"})", "", "invalid_request",
       "requestId has an invalid length"},
      {R"({"requestId":"a","op":"handshake"})", "a", "invalid_request", "authToken must be a string"},
      {R"({"requestId":"a","authToken":"","op":"handshake"})", "a", "invalid_request",
       "authToken has an invalid length"},
      {R"({"requestId":"a","authToken":"wrong","op":")" + op41 + R"("})", "a", "invalid_request",
       "op has an invalid length"},
      {R"({"requestId":"a","authToken":"wrong","op":true})", "a", "invalid_request", "op must be a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(c.request), FailureLine(c.echoedId, c.code, c.message)) << c.request;
  }
}

TEST_F(Dispatcher, AnyTokenButTheBootstrapsIsUnauthorized) {
  const std::string right = kToken;
  std::string oneByteOff = right;
  // Same length with the last byte changed. Together with the shortened, lengthened and one-byte
  // tokens, this covers a content mismatch and both length mismatches.
  oneByteOff.back() = 'g';
  for (const std::string& token : {oneByteOff, right.substr(0, right.size() - 1), right + "0", std::string("x")}) {
    EXPECT_EQ(Answer(R"({"requestId":"a","authToken":")" + token + R"(","op":"handshake"})"),
              FailureLine("a", "unauthorized", "authentication failed"))
        << token;
  }
}

TEST_F(Dispatcher, OperationNamesAreExact) {
  // Case and a trailing space both count, so "Status" and "handshake " get unknown_operation just
  // like an unheard-of name.
  for (const std::string op : {"Status", "handshake ", "nothing"}) {
    EXPECT_EQ(Answer(R"({"requestId":"a","authToken":")" + std::string(kToken) + R"(","op":")" + op + R"("})"),
              FailureLine("a", "unknown_operation", "op is not supported"))
        << op;
  }
}

TEST_F(Dispatcher, HandshakeReportsTheHelperAndTheBootstrap) {
  const std::string answer =
      Answer(R"({"requestId":"h","authToken":")" + std::string(kToken) + R"(","op":"handshake"})");
  // The capability list, versions and bootstrap values are compared exactly. pid is taken from the
  // test process, which is the one running the dispatcher.
  EXPECT_EQ(answer, R"({"ok":true,"requestId":"h","result":{"capabilities":["live-audio","single-session",)"
                    R"("hard-stop","offline-models","transport","skiv-controls","note-snapshots","core-midi",)"
                    R"("audio-prompts","active-notes","stereo-meters","multi-prompt-blend","axo7-session",)"
                    R"("multi-audio-prompts","state-banks","factory-reset","midi-gate","bounded-prefill",)"
                    R"("cross-process-lease"],"helperVersion":"0.3.1","instanceId":"instance-7","parentPid":4242,)"
                    R"("pid":)" +
                        std::to_string(getpid()) +
                        R"(,"protocolVersion":4}})"
                        "\n");
  // handshake leaves the shutdown flag false. Answer resets the flag before each request, so this
  // value comes from this request alone.
  EXPECT_FALSE(shutdownRequested_);
}

TEST_F(Dispatcher, ShutdownStopsTheSessionAndAsksTheLoopToEnd) {
  PretendRunning();
  EXPECT_EQ(Answer(R"({"requestId":"s","authToken":")" + std::string(kToken) + R"(","op":"shutdown"})"),
            R"({"ok":true,"requestId":"s","result":{"status":"shutting-down"}})"
            "\n");
  // An end to the request loop is asked for only through this out flag. The session is stopped as
  // part of the same request.
  EXPECT_TRUE(shutdownRequested_);
  EXPECT_FALSE(LiveSessionTestAccess::running(session_));
}

TEST_F(Dispatcher, AnExtraKeyIsRefusedBeforeTheOperationActs) {
  PretendRunning();
  // With the session running, each operation gets an extra sessionId member. The refusal must come
  // before shutdown acts, as the two checks after the loop confirm.
  for (const std::string op : {"handshake", "shutdown"}) {
    EXPECT_EQ(Answer(R"({"requestId":"a","authToken":")" + std::string(kToken) + R"(","op":")" + op +
                     R"(","sessionId":"s"})"),
              FailureLine("a", "invalid_request", "object has missing or unknown fields"))
        << op;
  }
  EXPECT_FALSE(shutdownRequested_);
  EXPECT_TRUE(LiveSessionTestAccess::running(session_));
}

// A match needs equal length as well as equal bytes, and two empty tokens match.
TEST(TokensMatch, EqualOnlyForTheSameBytesAndLength) {
  EXPECT_TRUE(TokensMatch("abc", "abc"));
  EXPECT_TRUE(TokensMatch("", ""));
  EXPECT_FALSE(TokensMatch("abc", "abd"));
  EXPECT_FALSE(TokensMatch("ab", "abc"));
  EXPECT_FALSE(TokensMatch("abc", "ab"));
  EXPECT_FALSE(TokensMatch(std::string("ab\0", 3), "ab"));  // a trailing zero byte is still a difference
}

}  // namespace
