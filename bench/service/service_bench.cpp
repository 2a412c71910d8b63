/*
 * Times a serving helper process that plays through JACK: from a start request to its first
 * non-silent sample, and the round trips of status and set_notes requests. Shared builds a private
 * JACK server, a written snapshot and the user's data root once, and aborts the process on any
 * failure. ScopedHelper launches a helper in its own runtime directory with a random token, waits
 * until it serves, and sends requests over its socket; FirstSound listens on a JACK input port for
 * the first nonzero sample. The start benchmark makes a fresh helper each iteration, while the
 * round-trip benchmarks share one long-lived started helper.
 */
#include <jack/jack.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_process_gate.h"
#include "tests/platform/midi/private_jack_server.h"
#include "tests/support/scoped_temp_dir.h"
#include "tools/parent_emulator/helper_child.h"
#include "tools/parent_emulator/request_client.h"
#include "tools/snapshot/snapshot_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The JACK server, the snapshot and the data root, made once per run.
struct Environment {
  corvane::testing::ScopedJackServer jack;
  corvane::testing::ScopedTempDir directory;
  corvane::snapshot::SnapshotLayout snapshot;

  Environment() {
    std::string error;
    // The server runs at 48000 Hz. Any failure here aborts the run, because no benchmark can
    // proceed without the server or the snapshot.
    if (!jack.Start(48000, &error)) Abort(error);
    if (!corvane::snapshot::WriteSnapshot(directory.file("snapshot"), &error)) Abort(error);
    snapshot = corvane::snapshot::SnapshotLayoutUnder(directory.file("snapshot"));
    const passwd* user = getpwuid(getuid());
    // The data root is the home directory's Corvane folder, created if needed and limited to its
    // owner by mode 0700.
    const fs::path dataRoot = fs::path(user->pw_dir) / "Corvane";
    fs::create_directories(dataRoot);
    chmod(dataRoot.c_str(), 0700);
  }
  [[noreturn]] static void Abort(const std::string& message) {
    std::cerr << "bench_service: " << message << std::endl;
    std::abort();
  }
};

Environment& Shared() {
  static Environment environment;
  return environment;
}

// One serving helper, ended with SIGTERM when the holder goes.
class ScopedHelper {
 public:
  ScopedHelper() {
    Environment& environment = Shared();
    // count_ numbers runtime directories within the process, so every helper gets its own,
    // including the one RunningHelper keeps: runtime-1, runtime-2 and so on.
    runtime_ = environment.directory.path() / ("runtime-" + std::to_string(++count_));
    fs::create_directory(runtime_);
    chmod(runtime_.c_str(), 0700);
    // If no random token can be made, a fixed string is used instead.
    token_ = RandomAuthToken().value_or("token");
    std::string error;
    const std::optional<pid_t> pid =
        StartHelper({CORVANE_HELPER_PATH, runtime_, environment.snapshot.root, token_, "bench"}, error);
    int status = 0;
    // A helper that fails to start, or never reaches serving, aborts the whole run rather than
    // skipping one benchmark.
    if (!pid || !WaitUntilServing(*pid, runtime_, status)) Environment::Abort("the helper did not serve " + error);
    pid_ = *pid;
  }
  ~ScopedHelper() {
    // SIGTERM followed by waitpid reaps the helper before its runtime directory is removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  std::string Send(const std::string& request) {
    std::string error;
    // The request is completed with this helper's token. A failed send returns an empty string and
    // drops the error, so callers see only the missing response.
    return SendRequest(SocketPathIn(runtime_), CompleteRequest(request, token_, 1), error).value_or("");
  }

  void StartSkiv() {
    const Environment& environment = Shared();
    const std::string response = Send(
        R"({"op":"start","sessionId":"b","instrumentId":"skiv","modelId":"ilvaro-realtime-2-small","modelPath":")" +
        environment.snapshot.small_model + R"(","resourcesPath":")" + environment.snapshot.resources +
        R"(","prompt":"warm piano","mode":"skiv","transport":"playing","controls":{"temperature":1.1,)"
        R"("topK":50,"cfgVesmer":1.6,"cfgNotes":2.4,"cfgDrums":4,"drumless":false,"autoStrumEnabled":true,)"
        R"("volumeDb":0,"muted":false,"midiGateEnabled":false,"bufferFrames":4096}})");
    // Only a response containing "ok":true counts as started. Anything else aborts, including the
    // empty string a failed send yields.
    if (response.find("\"ok\":true") == std::string::npos) Environment::Abort("start failed: " + response);
  }

 private:
  static inline int count_ = 0;
  fs::path runtime_;
  std::string token_;
  pid_t pid_ = -1;
};

// Notes the first non-silent sample on the helper's left output.
class FirstSound {
 public:
  FirstSound() {
    // JackNoStartServer makes the open fail rather than start a server of its own.
    client_ = jack_client_open("bench-first-sound", JackNoStartServer, nullptr);
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // The gate is set before activation, so the process callback already has its target when JACK
    // first calls it.
    processGate_.Set(client_, OnProcess, this);
    jack_activate(client_);
  }
  ~FirstSound() { corvane::CloseJackClient(client_, processGate_, false); }
  // Connects to the helper's output once it exists; true once sound came.
  bool Heard() {
    // The connection is retried on each poll until it succeeds, since the helper's left output may
    // not exist until the session starts.
    if (!connected_) connected_ = jack_connect(client_, "Corvane Audio:left", jack_port_name(port_)) == 0;
    return heard_.load();
  }

 private:
  // Runs on JACK's process thread. It only reads the buffer and sets an atomic flag, which Heard
  // reads from the benchmark thread.
  static int OnProcess(jack_nframes_t frames, void* self) noexcept {
    auto* sound = static_cast<FirstSound*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(sound->port_, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
      if (in[i] != 0.0f) sound->heard_.store(true);
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  corvane::JackProcessGate processGate_;
  jack_port_t* port_ = nullptr;
  bool connected_ = false;
  std::atomic<bool> heard_{false};
};

// A fresh helper per iteration: a process starts one session only. The
// time runs from sending "start" to the first sound on the output.
void BM_StartToFirstAudio(benchmark::State& state) {
  // Builds the JACK server, snapshot and data root before the loop, so the first helper finds them
  // ready.
  Shared();
  for (auto _ : state) {
    ScopedHelper helper;
    FirstSound sound;
    // The clock starts only after the helper serves and the listener is active, so the time covers
    // start, the first notes and the wait for sound.
    const auto begin = Clock::now();
    helper.StartSkiv();
    helper.Send(R"({"op":"set_notes","sessionId":"b","sequence":1,"notes":[60]})");
    const auto deadline = begin + std::chrono::seconds(10);
    while (!sound.Heard() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!sound.Heard()) {
      state.SkipWithError("no sound within 10 s");
      break;
    }
    // Under manual time, only this interval is reported; helper startup and teardown are left out.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
BENCHMARK(BM_StartToFirstAudio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// After the start benchmark: the lease admits one live session at a time,
// and this one stays until the end of the run.
ScopedHelper& RunningHelper() {
  static ScopedHelper helper;
  // The comma expression runs StartSkiv once, on first use, and every round-trip benchmark then
  // shares the started session.
  static const bool started = (helper.StartSkiv(), true);
  (void)started;
  return helper;
}

void BM_StatusRoundTrip(benchmark::State& state) {
  ScopedHelper& helper = RunningHelper();
  for (auto _ : state) benchmark::DoNotOptimize(helper.Send(R"({"op":"status"})"));
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SetNotesRoundTrip(benchmark::State& state) {
  ScopedHelper& helper = RunningHelper();
  static std::uint64_t sequence = 0;
  for (auto _ : state) {
    // Odd sequence numbers send [62] and even ones send [60,64], so each request changes the held
    // notes. The static counter keeps rising across repetitions.
    const std::string notes = ++sequence % 2 == 0 ? "[60,64]" : "[62]";
    benchmark::DoNotOptimize(helper.Send(R"({"op":"set_notes","sessionId":"b","sequence":)" + std::to_string(sequence) +
                                         R"(,"notes":)" + notes + "}"));
  }
}
BENCHMARK(BM_SetNotesRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
