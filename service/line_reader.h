// Reads one newline-terminated line from a descriptor, one byte per read, so
// nothing after the line is ever consumed.
#pragma once

#include <chrono>
#include <string>

enum class ReadResult {
  Line = 0,       // a complete, non-empty line, without its line feed
  EndOfFile = 1,  // the input ended before any byte of this call
  Stopped = 2,    // the process flags were watched and one was set
  Error = 3,      // empty or over-long line, deadline, failed wait or read, input ended mid-line
};

// Every caller reads lines of at most this many bytes (the line feed not counted).
inline constexpr unsigned long kMaxLineBytes = 65536;

// A timeout of zero or less waits without a deadline. With observeFlags the
// read gives up as soon as gStopRequested or gSignalReceived is set; either
// way the flags and the deadline are looked at at least every 250 ms.
ReadResult ReadLine(int fd, unsigned long maxBytes, std::string& line, bool observeFlags,
                    std::chrono::milliseconds timeout);
