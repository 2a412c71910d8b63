/*
 * Tests the line protocol's framing helpers. ParseObject turns one line into an object or gives a
 * single error message. EncodeObject writes sorted compact JSON ending in one line feed, or
 * nothing for a non-finite number. Failure and Success build the two envelope shapes, and WriteAll
 * pushes a whole buffer to a file descriptor.
 */
#include "service/envelopes.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

namespace {

namespace json = corvane::json;
using namespace std::string_literals;

TEST(ParseObject, AcceptsOnlyAJsonObject) {
  // Arrays, scalars, null, truncated text and an empty line all get the same error. A trailing
  // carriage return is tolerated, but a trailing NUL byte is not.
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {"{\"a\":[1,{}]}", true},
      {"[1]", false},
      {"[]", false},
      {"42", false},
      {"{", false},
      {"", false},
      {"null", false},
      {"{}\0"s, false},
      {"{\"a\":1}\r", true},
      {"\xEF\xBB\xBF{}", true},
  };
  for (const auto& [line, accepted] : cases) {
    std::string error;
    const auto object = ParseObject(line, error);
    EXPECT_EQ(object.has_value(), accepted) << testing::PrintToString(line);
    EXPECT_EQ(error, accepted ? "" : "message must be a JSON object") << testing::PrintToString(line);
  }
}

TEST(EncodeObject, WritesSortedCompactJsonWithOneLineFeed) {
  const json::Object object{{"b", json::Value(1)}, {"a", json::Value("x/y")}};
  // Keys come out sorted whatever the insertion order, and "/" is written escaped as "\/".
  EXPECT_EQ(EncodeObject(object), "{\"a\":\"x\\/y\",\"b\":1}\n");
  // NaN cannot be encoded, so the result is an empty optional rather than a line.
  EXPECT_FALSE(EncodeObject(json::Object{{"n", json::Value(std::nan(""))}}));
}

TEST(Envelopes, HoldExactlyTheirThreeKeysInSortedOrder) {
  EXPECT_EQ(EncodeObject(Failure("", "invalid_request", "message must be a JSON object")),
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"message must be a JSON object\"},"
            "\"ok\":false,\"requestId\":\"\"}\n");
  EXPECT_EQ(EncodeObject(Success("r-1", json::Object{{"status", json::Value("running")}})),
            "{\"ok\":true,\"requestId\":\"r-1\",\"result\":{\"status\":\"running\"}}\n");
  EXPECT_EQ(EncodeObject(Success("r", json::Object{})), "{\"ok\":true,\"requestId\":\"r\",\"result\":{}}\n");
}

// The message is not valid UTF-8, so it is replaced by an empty string while the rest of the
// envelope is kept.
TEST(Envelopes, AMessageThatIsNotUTF8IsSentEmpty) {
  EXPECT_EQ(EncodeObject(Failure("r", "bad", "broken \xFF text")),
            "{\"error\":{\"code\":\"bad\",\"message\":\"\"},\"ok\":false,\"requestId\":\"r\"}\n");
}

TEST(WriteAll, WritesEveryByteAndGivesUpSilentlyOnAClosedPeer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes(300000, 'z');  // more than a pipe holds at once
  std::string received;
  // The reader drains the pipe while WriteAll is still writing, so the 300000-byte buffer can go
  // through in several partial writes. Closing the write end ends the reader's loop at end of
  // file.
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  WriteAll(fds[1], bytes);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, bytes);

  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with an error instead
  // of killing the test. WriteAll must return quietly, as it must for descriptor -1.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  WriteAll(fds[1], "nobody reads this\n");
  WriteAll(-1, "nor this\n");
  // Restores the previous disposition so that later tests are unaffected.
  signal(SIGPIPE, previous);
  close(fds[1]);
}

}  // namespace
