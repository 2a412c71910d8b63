/*
 * Entry point of the helper: it silences library logging, installs signal handling, checks the two
 * arguments and dispatches to render or inspect. Every failure surfaces as a std::exception whose
 * message alone goes to standard error. The exit status is 130 when a cancellation signal was seen
 * and 1 otherwise.
 */
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

extern "C" {
#include <libavutil/log.h>
}
#include <glib.h>

#include "export/audiogram/cancellation.h"
#include "export/audiogram/failure.h"
#include "export/audiogram/inspect.h"
#include "export/audiogram/render.h"

namespace {

bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF give length 0 and fail at once; 0x7F >> length
    // masks the lead's payload, 0x1F for two bytes, 0x0F for three and 0x07 for four.
    size_t length = lead < 0x80                     ? 1
                    : (lead >= 0xC2 && lead < 0xE0) ? 2
                    : (lead >= 0xE0 && lead < 0xF0) ? 3
                    : (lead >= 0xF0 && lead < 0xF5) ? 4
                                                    : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Longer forms of smaller values are rejected, e.g. E0 80 80 decodes to 0, as are surrogates
    // U+D800 to U+DFFF and anything above U+10FFFF.
    bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) return false;
    i += length;
  }
  return true;
}

// Standard error carries only the program's own failure message.
void dropLibraryMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput dropStructuredMessage(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// Covers the FFmpeg logger and both the classic and the structured GLib loggers.
void silenceLibraries() {
  av_log_set_level(AV_LOG_QUIET);
  g_log_set_default_handler(dropLibraryMessage, nullptr);
  g_log_set_writer_func(dropStructuredMessage, nullptr, nullptr);
}

// A signal only sets the flag: interrupted calls restart, and the render's
// loops stop at their next turn. A reader that goes away makes a write fail
// rather than end the program, so the render fails and cleans up.
void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = audiogram::handleSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  silenceLibraries();
  installSignalHandlers();
  try {
    // Exactly two arguments after the program name: the command, then a path.
    if (argc != 3) audiogram::fail("Usage: corvane-audiogram-export render|inspect path");
    std::string command = argv[1];
    std::string path = argv[2];
    // Both arguments are checked before either is used, so a path with invalid UTF-8 never reaches
    // render or inspect.
    if (!isValidUtf8(command) || !isValidUtf8(path)) audiogram::fail("Arguments must be UTF-8");
    if (command == "render") {
      audiogram::render(path);
    } else if (command == "inspect") {
      audiogram::inspectRenderedAudiogram(path);
    } else {
      audiogram::fail("Unsupported audiogram helper command");
    }
    return 0;
  } catch (const std::exception& error) {
    fputs(error.what(), stderr);
    fputc('\n', stderr);
    fflush(stderr);
    // 130 is the usual shell status for a run ended by SIGINT; it is returned for either signal
    // once the flag is set.
    return audiogram::gCancelled.load() ? 130 : 1;
  }
}
