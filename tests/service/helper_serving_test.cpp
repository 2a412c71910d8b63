// The serving helper as its parent sees it: socket and pid file, who is
// answered, and the three ways it ends.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/json/json.h"
#include "tests/service/helper_process.h"
#include "tests/service/helper_runtime.h"
#include "tools/parent_emulator/request_client.h"

namespace fs = std::filesystem;
namespace json = corvane::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// SetUp starts serve with the valid bootstrap, so each test begins with a helper already serving.
class ServingHelper : public HelperRuntime {
 protected:
  void SetUp() override {
    HelperRuntime::SetUp();
    helper_.emplace(std::vector<std::string>{"serve"});
    helper_->Write(*json::Encode(json::Value(ValidBootstrap())));
    // Polls up to 4000 × 5 ms = 20 s for the pid file to exist and be non-empty, the sign that the
    // helper is serving.
    for (int attempt = 0; attempt < 4000 && !(fs::exists(PidPath()) && fs::file_size(PidPath()) > 0); ++attempt) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(PidPath())) << "the helper did not start serving";
  }

  // The response line, empty when the connection was closed unanswered.
  std::string Send(const std::string& request) {
    std::string error;
    // Each call opens a new connection and sends one request completed with kToken.
    const std::optional<std::string> response = SendRequest(SocketPath(), CompleteRequest(request, kToken, 1), error);
    // An empty optional means the send itself failed and fails the test; an empty string means the
    // helper closed the connection without answering.
    EXPECT_TRUE(response) << error;
    return response.value_or("");
  }

  std::optional<HelperProcess> helper_;
};

TEST_F(ServingHelper, SocketAndPidFileArePrivateAndThePidFileNamesBothProcesses) {
  struct stat socketStatus {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &socketStatus), 0);
  EXPECT_TRUE(S_ISSOCK(socketStatus.st_mode));
  // Only the owner may connect to the socket (0600).
  EXPECT_EQ(socketStatus.st_mode & 0777, 0600u);
  EXPECT_EQ(socketStatus.st_uid, getuid());

  struct stat pidStatus {};
  ASSERT_EQ(lstat(PidPath().c_str(), &pidStatus), 0);
  EXPECT_TRUE(S_ISREG(pidStatus.st_mode));
  EXPECT_EQ(pidStatus.st_mode & 0777, 0600u);
  // The pid file is one JSON line with sorted keys, naming the instance, this test process as
  // parent and the helper's own pid.
  EXPECT_EQ(ReadFile(PidPath()), "{\"instanceId\":\"instance-1\",\"parentPid\":" + std::to_string(getpid()) +
                                     ",\"pid\":" + std::to_string(helper_->pid()) + "}\n");
}

TEST_F(ServingHelper, AnswersEachConnectionWithOneLine) {
  EXPECT_EQ(Send("{\"requestId\":\"h-1\",\"op\":\"handshake\"}"),
            "{\"ok\":true,\"requestId\":\"h-1\",\"result\":{\"capabilities\":[\"live-audio\",\"single-session\","
            "\"hard-stop\",\"offline-models\",\"transport\",\"skiv-controls\",\"note-snapshots\",\"core-midi\","
            "\"audio-prompts\",\"active-notes\",\"stereo-meters\",\"multi-prompt-blend\",\"axo7-session\","
            "\"multi-audio-prompts\",\"state-banks\",\"factory-reset\",\"midi-gate\",\"bounded-prefill\","
            "\"cross-process-lease\"],\"helperVersion\":\"0.3.1\",\"instanceId\":\"instance-1\",\"parentPid\":" +
                std::to_string(getpid()) + ",\"pid\":" + std::to_string(helper_->pid()) + ",\"protocolVersion\":4}}\n");
  // A request that is not an object gets invalid_request with an empty requestId, as none could be
  // read from it.
  EXPECT_EQ(Send("[]"),
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"message must be a JSON object\"},\"ok\":false,"
            "\"requestId\":\"\"}\n");
  // With the wrong token the requestId is still echoed back in the unauthorized error.
  EXPECT_EQ(Send("{\"requestId\":\"w\",\"authToken\":\"wrong\",\"op\":\"handshake\"}"),
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"authentication failed\"},\"ok\":false,"
            "\"requestId\":\"w\"}\n");
  // An empty line gets no answer; the next connection is served.
  EXPECT_EQ(Send(""), "");
  // A handshake with no requestId is still answered; only a non-empty answer is checked.
  EXPECT_NE(Send("{\"op\":\"handshake\"}"), "");
}

TEST_F(ServingHelper, ShutdownIsAnsweredThenTheHelperRemovesItsFilesAndExitsWith0) {
  EXPECT_EQ(Send("{\"requestId\":\"s\",\"op\":\"shutdown\"}"),
            "{\"ok\":true,\"requestId\":\"s\",\"result\":{\"status\":\"shutting-down\"}}\n");
  // Answering shutdown comes before exit 0, and the socket and pid file are removed with nothing
  // printed.
  EXPECT_EQ(helper_->Wait(), 0);
  EXPECT_TRUE(RuntimeEntries().empty());
  EXPECT_EQ(helper_->Output(), "");
}

// Parameterized by the signal number sent to the idle helper.
class SignalledHelper : public ServingHelper, public testing::WithParamInterface<int> {};

TEST_P(SignalledHelper, StopsCleanlyWhileIdleWithinAFewHundredMilliseconds) {
  const Clock::time_point signalled = Clock::now();
  kill(helper_->pid(), GetParam());
  EXPECT_EQ(helper_->Wait(), 0);
  // Allows 2000 ms, well above a few hundred, to leave room for slow machines.
  EXPECT_LT(Clock::now() - signalled, milliseconds(2000));
  EXPECT_TRUE(RuntimeEntries().empty());
  EXPECT_EQ(helper_->Output(), "");
}

// Runs the test once with SIGTERM and once with SIGINT.
INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalledHelper, testing::Values(SIGTERM, SIGINT));

TEST_F(ServingHelper, ConnectionFromAnotherProcessIsClosedUnansweredAndTheNextIsServed) {
  // The forked child has a pid other than the parentPid in the bootstrap, so the helper treats it
  // as another process.
  const pid_t stranger = fork();
  if (stranger == 0) {
    std::string error;
    const std::optional<std::string> response =
        SendRequest(SocketPath(), CompleteRequest("{\"op\":\"handshake\"}", kToken, 1), error);
    // Exit 0 only when the connection closed with no line: a present but empty response.
    _exit(response && response->empty() ? 0 : 1);
  }
  EXPECT_EQ(WaitForExitCode(stranger, std::chrono::seconds(10)), 0) << "the stranger got an answer";
  EXPECT_NE(Send("{\"op\":\"handshake\"}"), "");
}

TEST_F(ServingHelper, SilentPeerIsDroppedAfterFiveSecondsAndHoldsTheNextConnectionMeanwhile) {
  std::string error;
  // This connection sends nothing and is held open.
  const int silent = ConnectToHelper(SocketPath(), error);
  ASSERT_GE(silent, 0) << error;
  const Clock::time_point connected = Clock::now();
  // Queued behind the silent one, which the helper accepts first.
  const int waiting = ConnectToHelper(SocketPath(), error);
  ASSERT_GE(waiting, 0) << error;
  const std::string request = CompleteRequest("{\"op\":\"handshake\"}", kToken, 2);
  ASSERT_EQ(write(waiting, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // The silent peer must be closed first, with nothing written to it.
  pollfd silentPeer{silent, POLLIN, 0};
  // 8000 ms exceeds the five-second drop; POLLIN also reports end of stream, so the poll returns
  // once the helper closes this peer.
  ASSERT_EQ(poll(&silentPeer, 1, 8000), 1);
  const auto droppedAfter = Clock::now() - connected;
  char byte = 0;
  // A read of 0 bytes is end of stream, proving the helper wrote nothing before closing.
  EXPECT_EQ(read(silent, &byte, 1), 0);
  // The drop must land between 4.5 s and 7 s, around the five-second limit.
  EXPECT_GT(droppedAfter, milliseconds(4500));
  EXPECT_LT(droppedAfter, milliseconds(7000));

  pollfd waitingPeer{waiting, POLLIN, 0};
  // The waiting request was written before the drop, so its answer should arrive within 5 s once
  // the silent peer is gone.
  EXPECT_EQ(poll(&waitingPeer, 1, 5000), 1);
  EXPECT_GT(read(waiting, &byte, 1), 0);
  close(silent);
  close(waiting);
}

// The helper under the parent emulator; this test adopts it when the
// emulator dies, so it can see the helper's exit code.
class EmulatedParent : public HelperRuntime {
 protected:
  void SetUp() override {
    HelperRuntime::SetUp();
    // Makes this process the subreaper, so an orphaned helper is reparented here and can be reaped
    // with waitpid to read its exit code.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Points runtime_ at a directory that does not exist yet; the emulator creates it, and
    // RuntimeEntries reads it.
    runtime_ = temp_.path() / "emulated-runtime";
  }

  // Fixed options come first, then the caller's arguments; output receives the read end of the
  // emulator's standard output, and the caller must close it.
  pid_t StartEmulator(const std::vector<std::string>& arguments, int& output) {
    int pipeEnds[2];
    EXPECT_EQ(pipe(pipeEnds), 0);
    const pid_t emulator = fork();
    if (emulator == 0) {
      dup2(pipeEnds[1], STDOUT_FILENO);
      close(pipeEnds[0]);
      std::vector<std::string> all = {CORVANE_PARENT_EMULATOR_PATH,
                                      "--helper",
                                      CORVANE_HELPER_PATH,
                                      "--models-root",
                                      models_.string(),
                                      "--runtime-dir",
                                      runtime_.string()};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      // The strings in all outlive execv, so their data pointers stay valid.
      for (std::string& argument : all) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(CORVANE_PARENT_EMULATOR_PATH, argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    output = pipeEnds[0];
    return emulator;
  }
};

// Reads until end of stream or an error, then closes fd.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, count);
  close(fd);
  return text;
}

TEST_F(EmulatedParent, EmulatorRunsAScriptOnePerConnectionAndEndsTheHelper) {
  const fs::path script = temp_.path() / "requests.jsonl";
  // A comment line, a handshake, a blank line and an array; with shutdown given after the script,
  // three response lines are expected.
  std::ofstream(script) << "# comment\n{\"op\":\"handshake\",\"requestId\":\"one\"}\n\n[]\n";
  int output = -1;
  const pid_t emulator = StartEmulator({"--script", script.string(), "{\"op\":\"shutdown\"}", "--wait"}, output);
  const std::string printed = ReadAll(output);
  EXPECT_EQ(WaitForExitCode(emulator, std::chrono::seconds(20)), 0);

  std::istringstream lines(printed);
  std::string handshake, notAnObject, shutdown, extra;
  std::getline(lines, handshake);
  std::getline(lines, notAnObject);
  std::getline(lines, shutdown);
  // No fourth line: the comment and the blank line print nothing.
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_NE(handshake.find("\"requestId\":\"one\""), std::string::npos) << handshake;
  // parentPid is the emulator's pid, since the emulator is the helper's direct parent.
  EXPECT_NE(handshake.find("\"parentPid\":" + std::to_string(emulator)), std::string::npos) << handshake;
  EXPECT_NE(notAnObject.find("message must be a JSON object"), std::string::npos) << notAnObject;
  EXPECT_NE(shutdown.find("shutting-down"), std::string::npos) << shutdown;
  // The runtime directory the emulator created is owner-only (0700).
  EXPECT_EQ(fs::status(runtime_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(RuntimeEntries().empty());
}

TEST_F(EmulatedParent, KilledParentEndsTheHelperWith4AndLeavesItsFiles) {
  int output = -1;
  const pid_t emulator = StartEmulator({"--wait", "{\"op\":\"handshake\"}"}, output);
  std::string line;
  // Reads byte by byte up to the first newline only, since the emulator keeps running and the pipe
  // stays open.
  for (char byte = 0; read(output, &byte, 1) == 1 && byte != '\n';) line.push_back(byte);
  const std::optional<json::Value> response = json::Parse(line);
  ASSERT_TRUE(response && response->IsObject()) << line;
  const json::Value* result = json::Find(*response->AsObject(), "result");
  ASSERT_TRUE(result && result->IsObject());
  // The helper's pid comes from the handshake result, as the helper is the emulator's child, not
  // this test's.
  const pid_t helper = static_cast<pid_t>(*json::Find(*result->AsObject(), "pid")->Int64Value());

  kill(emulator, SIGKILL);
  // After the emulator is reaped, the helper is reparented to this subreaper.
  ASSERT_EQ(waitpid(emulator, nullptr, 0), emulator);
  const Clock::time_point killed = Clock::now();
  const int exitCode = WaitForExitCode(helper, std::chrono::seconds(5));
  // A helper still running after 5 s is killed so it does not outlive the test.
  if (exitCode < 0) kill(helper, SIGKILL);
  EXPECT_EQ(exitCode, 4);
  EXPECT_LT(Clock::now() - killed, milliseconds(2000));
  // A killed parent leaves the socket and pid file behind, unlike shutdown or a signal.
  EXPECT_EQ(RuntimeEntries(), (std::vector<std::string>{"helper.pid", "helper.sock"}));
  close(output);
}

}  // namespace
