// Status texts and the mapping of FFmpeg and errno results onto them.
#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "export/audio/status.h"

namespace {

// statusText quotes a code as four characters only when every byte is printable. The cases mark
// both ends of that range with spaces and tildes, and show that a control byte first or a DEL last
// falls back to decimal, as do small numbers and FFmpeg's negative EOF code.
TEST(StatusText, PrintableCodesInQuotesOthersInDecimal) {
  const struct {
    OSStatus status;
    std::string text;
  } kCases[] = {
      {-50, "-50"},
      {-43, "-43"},
      {fourCharCode("fmt?"), "'fmt?'"},
      {fourCharCode("prm?"), "'prm?'"},
      {0x20202020, "'    '"},
      {0x7E7E7E7E, "'~~~~'"},
      {0x1F616263, "526475875"},   // a control byte first
      {0x6162637F, "1633837951"},  // DEL last
      {1, "1"},
      {AVERROR_EOF, std::to_string(AVERROR_EOF)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(statusText(c.status), c.text) << c.status;
  }
}

// checkStatus stays silent on noErr. Any other status throws std::runtime_error, whose text is the
// step, then " failed ", then the status text in parentheses, in its quoted form where that
// applies.
TEST(CheckStatus, FailsWithTheStepAndTheStatusText) {
  EXPECT_NO_THROW(checkStatus(noErr, "Reading PCM audio"));
  try {
    checkStatus(-50, "Reading PCM audio");
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Reading PCM audio failed (-50)");
  }
  try {
    checkStatus(fourCharCode("typ?"), "Opening provider audio");
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Opening provider audio failed ('typ?')");
  }
}

// Zero and positive FFmpeg results both mean success. Each named errno or FFmpeg code maps onto
// one status, and several codes share one. A code with no mapping, such as EOF, comes back
// unchanged.
TEST(StatusFromAVError, MapsTheNamedCodesAndKeepsTheRest) {
  const struct {
    int averror;
    OSStatus status;
  } kCases[] = {
      {0, noErr},
      {5, noErr},
      {AVERROR(ENOENT), -43},
      {AVERROR(EACCES), fourCharCode("prm?")},
      {AVERROR(EPERM), fourCharCode("prm?")},
      {AVERROR(EEXIST), fourCharCode("prm?")},
      {AVERROR(EINVAL), -50},
      {AVERROR_DEMUXER_NOT_FOUND, fourCharCode("typ?")},
      {AVERROR_MUXER_NOT_FOUND, fourCharCode("typ?")},
      {AVERROR_DECODER_NOT_FOUND, fourCharCode("fmt?")},
      {AVERROR_ENCODER_NOT_FOUND, fourCharCode("fmt?")},
      {AVERROR_INVALIDDATA, fourCharCode("dta?")},
      {AVERROR(EIO), -5},
      {AVERROR(ENOSPC), -28},
      {AVERROR_EOF, AVERROR_EOF},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(statusFromAVError(c.averror), c.status) << c.averror;
  }
  // A bare errno maps the same way as its AVERROR form.
  EXPECT_EQ(statusFromErrno(EEXIST), fourCharCode("prm?"));
}

}  // namespace
