/*
 * Drives ReadLine against real pipes, one Pipe per case, so the reader meets genuine partial
 * reads, end of file and writers that stay open. A background thread feeds each pipe and may close
 * its write end. Rest collects whatever ReadLine left behind, which shows how many bytes a call
 * consumed. The cases pin the line cap, byte-exact line contents, the deadline, bad descriptors
 * and the two process flags that stop a watching reader. The flag tests clear those globals again
 * so no later test inherits them.
 */
#include "service/line_reader.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/core/process_flags.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  ~Pipe() {
    // Closing the read end first frees a writer blocked on a full pipe.
    CloseRead();
    // The writer is joined before the write end is closed, because the thread may still be writing
    // to it or closing it itself.
    if (writer.joinable()) writer.join();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes from a thread, so inputs larger than the pipe's buffer fit.
  void Send(std::string bytes, bool closeAfter) {
    // The thread owns its copy of the bytes and loops because write may accept only part of them.
    // A failed write, such as EPIPE once the read end is gone, ends the loop.
    writer = std::thread([this, bytes = std::move(bytes), closeAfter] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(writeEnd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (closeAfter) CloseWrite();
    });
  }
  // Joining makes sure every byte has entered the pipe before the caller reads. When Send was
  // asked to close, it also makes sure the write end is closed.
  void Finish() {
    if (writer.joinable()) writer.join();
  }
  // What is still waiting in the pipe, read after the writer closed it.
  std::string Rest() {
    Finish();
    // The write end must be closed here too, or read would block once the pipe is empty instead of
    // returning 0.
    CloseWrite();
    std::string rest;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(readEnd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
    return rest;
  }
  void CloseWrite() {
    if (writeEnd >= 0) close(writeEnd);
    writeEnd = -1;
  }
  void CloseRead() {
    if (readEnd >= 0) close(readEnd);
    readEnd = -1;
  }

  // -1 marks an end already closed, so each Close method may run twice and the destructor closes
  // only what is left.
  int readEnd = -1;
  int writeEnd = -1;
  std::thread writer;
};

// A writer whose reader went away gets EPIPE instead of ending the test.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

class ProcessFlagsReset : public testing::Test {
 protected:
  void TearDown() override {
    // Tests below set these process-wide flags. Clearing them keeps a failing test from stopping
    // the readers of later tests.
    gStopRequested.store(false);
    gSignalReceived.store(0);
  }
};

struct InputCase {
  std::string name;
  std::string input;  // the writer closes the pipe after it
  // Compared with line only when result is Line.
  ReadResult result;
  std::string line;
};

TEST(ReadLine, ReturnsTheLineOrTheReasonThereIsNone) {
  // Together the cases fix the cap as counting content bytes but not the line feed: kMaxLineBytes
  // bytes and a feed make a line, one more byte is an error. Bytes are kept raw, an empty line is
  // an error, and end of file is EndOfFile only before any byte.
  const InputCase cases[] = {
      {"plain line", "hello\n", ReadResult::Line, "hello"},
      {"carriage return kept", "a\r\n", ReadResult::Line, "a\r"},
      {"NUL byte kept", "a\0b\n"s, ReadResult::Line, "a\0b"s},
      {"invalid UTF-8 kept", "\xFF\xFE\n", ReadResult::Line, "\xFF\xFE"},
      {"exactly at the cap", std::string(kMaxLineBytes, 'x') + "\n", ReadResult::Line, std::string(kMaxLineBytes, 'x')},
      {"one byte over the cap", std::string(kMaxLineBytes + 1, 'x') + "\n", ReadResult::Error, ""},
      {"lone line feed", "\n", ReadResult::Error, ""},
      {"ends without a line feed", "abc", ReadResult::Error, ""},
      {"ends before any byte", "", ReadResult::EndOfFile, ""},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.Send(c.input, true);
    // Pre-filled so that a Line result must overwrite it. For other results its content is not
    // checked.
    std::string line = "stale";
    // false ignores the process flags, and 0ms waits without a deadline.
    EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 0ms), c.result);
    if (c.result == ReadResult::Line) {
      EXPECT_EQ(line, c.line);
    }
  }
}

TEST(ReadLine, GivesUpOnTheByteBeyondTheCapWithoutWaitingForMore) {
  Pipe pipe;
  pipe.Send(std::string(kMaxLineBytes + 1, 'x') + "tail", false);  // writer stays open
  std::string line;
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 0ms), ReadResult::Error);
  // Rest returns exactly "tail", so ReadLine stopped after byte kMaxLineBytes + 1 instead of
  // reading on or waiting for the open writer.
  EXPECT_EQ(pipe.Rest(), "tail");
}

TEST(ReadLine, LeavesTheBytesAfterTheLineInTheDescriptor) {
  Pipe pipe;
  pipe.Send("first\nsecond\n", true);
  pipe.Finish();
  std::string line;
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 0ms), ReadResult::Line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 0ms), ReadResult::Line);
  EXPECT_EQ(line, "second");
  // Each call consumed bytes only up to its line feed, so the second line was still in the pipe
  // and the third call sees end of file.
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 0ms), ReadResult::EndOfFile);
}

TEST(ReadLine, DeadlinePassesOnAPartialLine) {
  Pipe pipe;
  pipe.Send("partial", false);
  pipe.Finish();
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  // The writer stays open, so only the 10ms deadline can end the call. The check accepts anything
  // from 9ms on.
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 10ms), ReadResult::Error);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
  // The bytes read before the deadline stay in line.
  EXPECT_EQ(line, "partial");
}

TEST(ReadLine, RefusesInvalidDescriptors) {
  std::string line;
  EXPECT_EQ(ReadLine(-1, kMaxLineBytes, line, false, 0ms), ReadResult::Error);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  // Both -1 and a descriptor number that was just closed are refused.
  EXPECT_EQ(ReadLine(fds[0], kMaxLineBytes, line, false, 0ms), ReadResult::Error);
}

TEST_F(ProcessFlagsReset, EitherFlagStopsAWatchingReaderBeforeItReads) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal flag" : "stop flag");
    Pipe pipe;
    pipe.Send("abc\n", true);
    pipe.Finish();
    if (signal) {
      gSignalReceived.store(1);
    } else {
      gStopRequested.store(true);
    }
    std::string line;
    // With watching on, a set flag ends the call as Stopped before any byte is read.
    EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, true, 0ms), ReadResult::Stopped);
    // Without watching, the flags are ignored and nothing was consumed.
    EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, false, 5000ms), ReadResult::Line);
    EXPECT_EQ(line, "abc");
    // Cleared inside the loop so the second pass sees only the flag it sets.
    gStopRequested.store(false);
    gSignalReceived.store(0);
  }
}

TEST_F(ProcessFlagsReset, AFlagSetDuringAnOpenEndedWaitEndsIt) {
  Pipe pipe;
  // Nothing is ever written, so only the flag set 50ms later can end the wait. Stopped shows that
  // ReadLine checks the flags while it waits, not only on entry.
  std::thread stopper([] {
    std::this_thread::sleep_for(50ms);
    gSignalReceived.store(1);
  });
  std::string line;
  EXPECT_EQ(ReadLine(pipe.readEnd, kMaxLineBytes, line, true, 0ms), ReadResult::Stopped);
  stopper.join();
}

}  // namespace
