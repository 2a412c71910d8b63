// corvane-demo: starts the helper as its parent, starts a Skiv session,
// plays a short phrase through "set_notes" and another as a MIDI keyboard
// on the session's virtual destination while recording the helper's output,
// prints every response and every MIDI message, then stops the session and
// the helper.
//
//   corvane-demo --helper PATH --models-root DIR --model-path FILE
//                --resources-path DIR --wav FILE [--model-id ID]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/demo/jack_capture.h"
#include "tools/demo/jack_midi_player.h"
#include "tools/parent_emulator/helper_child.h"
#include "tools/parent_emulator/request_client.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The capture length. At 500 ms per step, the set_notes phrase (6 steps, 3 s) and the MIDI phrase
// (four notes plus a 1 s chord, 3 s) both fit inside it.
constexpr double kRecordSeconds = 7.0;
constexpr milliseconds kNoteLength{500};
// The MIDI destination a Skiv session offers to other programs.
constexpr char kVirtualDestination[] = "Corvane Skiv:Corvane Skiv Input";

// Only modelId has a default. The other fields start empty, and ParseOptions fails unless each of
// them is set.
struct Options {
  fs::path helper;
  fs::path modelsRoot;
  std::string modelId = "ilvaro-realtime-2-small";
  std::string modelPath;
  std::string resourcesPath;
  std::string wav;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  // Arguments come in key/value pairs. A lone trailing key is never read here and is rejected by
  // the parity check below. An unknown key fails at once, and a repeated key keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--helper") {
      options.helper = value;
    } else if (key == "--models-root") {
      options.modelsRoot = value;
    } else if (key == "--model-id") {
      options.modelId = value;
    } else if (key == "--model-path") {
      options.modelPath = value;
    } else if (key == "--resources-path") {
      options.resourcesPath = value;
    } else if (key == "--wav") {
      options.wav = value;
    } else {
      return false;
    }
  }
  // argc being odd means the program name is followed by whole key/value pairs.
  return argc % 2 == 1 && !options.helper.empty() && !options.modelsRoot.empty() && !options.modelPath.empty() &&
         !options.resourcesPath.empty() && !options.wav.empty();
}

int Fail(const std::string& message) {
  std::cerr << "corvane-demo: " << message << "\n";
  return 1;
}

// Plays the helper's parent. Each request goes to the socket in the runtime directory, completed
// with the auth token and a request number that starts at 1 and rises by one per call.
class Parent {
 public:
  Parent(fs::path runtime, std::string token) : runtime_(std::move(runtime)), token_(std::move(token)) {}

  // Sends one request, prints the response; true when it succeeded.
  bool Send(const std::string& request) {
    std::string error;
    const std::optional<std::string> response =
        SendRequest(SocketPathIn(runtime_), CompleteRequest(request, token_, ++number_), error);
    // An empty response is treated as no answer, just like a failed send.
    if (!response || response->empty()) {
      std::cerr << "corvane-demo: request " << number_ << " got no answer " << error << "\n";
      return false;
    }
    std::cout << *response << std::flush;
    // Success is judged by finding "ok":true in the raw response text; the reply is not parsed.
    return response->find("\"ok\":true") != std::string::npos;
  }

 private:
  fs::path runtime_;
  std::string token_;
  int number_ = 0;
};

// Starts session "demo" with fixed controls, and later set_notes, stop and status requests refer
// to that same sessionId.
std::string StartRequest(const Options& options) {
  return R"({"op":"start","sessionId":"demo","instrumentId":"skiv","modelId":")" + options.modelId +
         R"(","modelPath":")" + options.modelPath + R"(","resourcesPath":")" + options.resourcesPath +
         R"(","prompt":"warm piano","mode":"skiv","transport":"playing","controls":{"temperature":1.1,)"
         R"("topK":50,"cfgVesmer":1.6,"cfgNotes":2.4,"cfgDrums":4,"drumless":false,"autoStrumEnabled":true,)"
         R"("volumeDb":0,"muted":false,"midiGateEnabled":false,"bufferFrames":4096}})";
}

// A rising arpeggio and a chord, then silence.
void PlayPhrase(Parent& parent) {
  // Each entry is a JSON array of MIDI note numbers, sent as one set_notes request. The final
  // empty array leaves no notes set.
  const std::vector<std::string> phrase = {"[60]", "[64]", "[67]", "[72]", "[60,64,67]", "[]"};
  // Sequence numbers count from 1 within this phrase.
  int sequence = 0;
  for (const std::string& notes : phrase) {
    parent.Send(R"({"op":"set_notes","sessionId":"demo","sequence":)" + std::to_string(++sequence) + R"(,"notes":)" +
                notes + "}");
    std::this_thread::sleep_for(kNoteLength);
  }
}

// Prints the message whether or not Play queued it. Status 0x90 prints as note on, and every other
// status prints as note off.
void SendMidi(JackMidiPlayer& midi, std::uint8_t status, std::uint8_t note, std::uint8_t velocity) {
  midi.Play({status, note, velocity});
  std::printf("midi: %s %d velocity %d\n", status == 0x90 ? "note on" : "note off", note, velocity);
  std::fflush(stdout);
}

// A falling line and a held chord on channel 1, with a "status" while the
// chord sounds (its "activeNotes" show what the session heard).
void PlayMidiPhrase(JackMidiPlayer& midi, Parent& parent) {
  // Each note is released before the next begins, so the notes sound one at a time, 500 ms each.
  for (const std::uint8_t note : {74, 72, 69, 67}) {
    SendMidi(midi, 0x90, note, 100);
    std::this_thread::sleep_for(kNoteLength);
    SendMidi(midi, 0x80, note, 0);
  }
  const std::uint8_t chord[] = {62, 65, 69};
  for (const std::uint8_t note : chord) SendMidi(midi, 0x90, note, 90);
  std::this_thread::sleep_for(kNoteLength);
  // Sent while the chord is still held, so the status reply comes between its note ons and note
  // offs.
  parent.Send(R"({"op":"status"})");
  std::this_thread::sleep_for(kNoteLength);
  for (const std::uint8_t note : chord) SendMidi(midi, 0x80, note, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return Fail(
        "usage: --helper PATH --models-root DIR --model-path FILE --resources-path DIR --wav FILE "
        "[--model-id ID]");
  }
  // A private runtime directory for the helper, removed at the end whatever the outcome.
  std::string pattern = (fs::temp_directory_path() / "corvane-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return Fail("cannot create the runtime directory");
  const fs::path runtime = pattern;
  const std::optional<std::string> token = RandomAuthToken();
  if (!token) return Fail("cannot make an auth token");

  std::string error;
  const std::optional<pid_t> helper =
      StartHelper({options.helper, runtime, fs::absolute(options.modelsRoot), *token, "corvane-demo"}, error);
  if (!helper) return Fail(error);
  int status = -1;
  // If the helper never serves, a status still at -1 is taken below to mean the helper has not
  // been reaped yet.
  bool served = WaitUntilServing(*helper, runtime, status);

  Parent parent(runtime, *token);
  JackCapture capture(kRecordSeconds);
  bool recorded = false;
  bool played = false;
  // Each step runs only if the one before it succeeded. Capture opens after the session starts and
  // before any notes are sent.
  if (served && parent.Send(R"({"op":"handshake"})") && parent.Send(StartRequest(options))) {
    if (!capture.Open({"Corvane Audio:left", "Corvane Audio:right"}, error)) {
      std::cerr << "corvane-demo: " << error << "\n";
    } else {
      PlayPhrase(parent);
      parent.Send(R"({"op":"status"})");
      // The frame count where the set_notes phrase ends and the MIDI phrase begins, used to split
      // the peak report in two.
      const std::size_t midiFrom = capture.recordedFrames();
      JackMidiPlayer midi;
      played = midi.Open(kVirtualDestination, error);
      if (played) {
        PlayMidiPhrase(midi, parent);
      } else {
        std::cerr << "corvane-demo: " << error << "\n";
      }
      // Waits at most 100 × 50 ms = 5 s for the capture buffer to fill, then writes whatever was
      // recorded.
      for (int wait = 0; wait < 100 && !capture.Full(); ++wait) std::this_thread::sleep_for(milliseconds(50));
      recorded = capture.WriteWav(options.wav, error);
      if (!recorded) std::cerr << "corvane-demo: " << error << "\n";
      std::fprintf(stderr, "corvane-demo: peak level %.3f during the set_notes phrase, %.3f during the MIDI phrase\n",
                   capture.Peak(0, midiFrom), capture.Peak(midiFrom, capture.recordedFrames()));
    }
    // Stop and status are sent once the session has started, even if capture failed.
    parent.Send(R"({"op":"stop","sessionId":"demo"})");
    parent.Send(R"({"op":"status"})");
  }
  if (served) parent.Send(R"({"op":"shutdown"})");
  // A helper that served gets shutdown and is then reaped. One that never served and is not yet
  // reaped is killed first. If status is already set, nothing is waited for.
  if (served || status == -1) {
    if (!served) kill(*helper, SIGKILL);
    // Retries waitpid when a signal interrupts it.
    while (waitpid(*helper, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  fs::remove_all(runtime, ignored);
  const int exitCode = ExitCodeOf(status);
  std::cerr << "corvane-demo: the helper exited with code " << exitCode << "\n";
  if (recorded)
    std::cerr << "corvane-demo: recorded " << capture.recordedFrames() << " frames into " << options.wav << "\n";
  // Success needs three things: the WAV written, the MIDI client opened and the helper exiting
  // with code 0.
  return recorded && played && exitCode == 0 ? 0 : 1;
}
