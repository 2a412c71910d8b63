// The serving helper with a live session, as its parent drives it: the test
// snapshot, a private JACK dummy server and one helper process per test
// (a process starts at most one session).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/json/json.h"
#include "session/live_lease.h"
#include "tests/engine/test_snapshot.h"
#include "tests/platform/midi/private_jack_server.h"
#include "tests/service/helper_process.h"
#include "tests/service/helper_runtime.h"
#include "tools/parent_emulator/request_client.h"

namespace fs = std::filesystem;
namespace json = corvane::json;

// A complete "controls" member without its braces. StartFields splices it into every start request
// after the transport member, so each session starts with these same control values.
inline constexpr char kControls[] =
    R"("controls":{"temperature":1.1,"topK":50,"cfgVesmer":1.6,"cfgNotes":2.4,"cfgDrums":4,"drumless":false,)"
    R"("autoStrumEnabled":true,"volumeDb":0,"muted":false,"midiGateEnabled":false,"bufferFrames":4096})";
// Two text prompts, "a" and "b", weighted 0.5 each, at prompt and blend revision 1. Any later
// request that changes the roster or the blend must carry a revision above 1.
inline constexpr char kTwoPrompts[] =
    R"("promptRevision":1,"blendRevision":1,"prompts":[{"id":"a","kind":"text","text":"warm piano"},)"
    R"({"id":"b","kind":"text","text":"drums"}],"weights":[{"id":"a","weight":0.5},{"id":"b","weight":0.5}])";

// One response as an object with its "ok" and either "result" or "error".
struct Response {
  // Stays false whenever the reply never arrived or was not a JSON object, so the code stays empty
  // and comparisons against an expected code fail visibly.
  bool ok = false;
  json::Object result;
  std::string code;
  std::string message;
  // The raw reply line, kept so that failed expectations can print exactly what the helper
  // answered.
  std::string line;
};

// Runs one serving helper per test against a private JACK server at 48 kHz. The helper gets a
// bootstrap whose modelsRoot points at the test snapshot. Tests talk to it only through Send.
class HelperSession : public HelperRuntime {
 protected:
  void SetUp() override {
    HelperRuntime::SetUp();
    fs::path dataRoot;
    ASSERT_TRUE(CorvaneDataRoot(dataRoot));
    fs::create_directories(dataRoot);
    // Restricts the freshly created data root to its owner before the helper is launched.
    chmod(dataRoot.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(jack_.Start(48000, &error)) << error;

    const auto& snapshot = ilvarort::core::testing::TestSnapshot();
    modelPath_ = snapshot.small_model;
    resourcesPath_ = snapshot.resources;
    json::Object bootstrap = ValidBootstrap();
    bootstrap.insert_or_assign("modelsRoot", json::Value(fs::canonical(snapshot.root).string()));
    // The helper is constructed only here, after the JACK server is running, with the single
    // argument "serve". The bootstrap JSON is then written to it as one newline-terminated line.
    helper_.emplace(std::vector<std::string>{"serve"});
    helper_->Write(*json::Encode(json::Value(bootstrap)) + "\n");
    // Polls every 5 ms, up to 4000 times (about 20 s), until the pid file exists and is non-empty.
    // The assertion that follows checks only that the file exists.
    for (int attempt = 0; attempt < 4000 && !(fs::exists(PidPath()) && fs::file_size(PidPath()) > 0); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(PidPath())) << "the helper did not start serving";
  }

  // Sends op with the given members (without braces) and request id op.
  Response Send(const std::string& op, const std::string& fields = "") {
    // The op name doubles as the requestId. For example, Send("stop", R"("sessionId":"s1")")
    // builds {"requestId":"stop","op":"stop","sessionId":"s1"}; with no fields, the object is
    // closed right after the op.
    std::string request = R"({"requestId":")" + op + R"(","op":")" + op + "\"";
    if (!fields.empty()) request += "," + fields;
    request += "}";
    std::string error;
    const std::optional<std::string> line = SendRequest(SocketPath(), CompleteRequest(request, kToken, 1), error);
    Response response;
    // A failed exchange records a non-fatal failure and returns ok false. The test then continues,
    // and later checks on the empty response fail as well.
    if (!line) {
      ADD_FAILURE() << op << ": " << error;
      return response;
    }
    response.line = *line;
    const std::optional<json::Value> value = json::Parse(*line);
    if (!value || !value->IsObject()) {
      ADD_FAILURE() << op << " answered " << *line;
      return response;
    }
    const json::Object& object = *value->AsObject();
    // Expects every object reply to carry "ok" and then either "result" or "error" with both
    // "code" and "message".
    response.ok = object.at("ok").BooleanValue();
    if (response.ok) {
      response.result = *object.at("result").AsObject();
    } else {
      const json::Object& failure = *object.at("error").AsObject();
      response.code = *failure.at("code").AsString();
      response.message = *failure.at("message").AsString();
    }
    return response;
  }

  // Always uses session id "s1" and the small realtime model from the snapshot. The rest argument
  // must be non-empty members, because it follows a comma placed after the controls.
  std::string StartFields(const std::string& instrument, const std::string& rest) const {
    return R"("sessionId":"s1","instrumentId":")" + instrument + R"(","modelId":"ilvaro-realtime-2-small",)" +
           R"("modelPath":")" + modelPath_ + R"(","resourcesPath":")" + resourcesPath_ + R"(",)" +
           R"("transport":"playing",)" + kControls + "," + rest;
  }

  // The session's report of a "status".
  json::Object SessionReport() {
    const Response status = Send("status");
    EXPECT_TRUE(status.ok) << status.line;
    const json::Value* session = json::Find(status.result, "session");
    // Returns an empty object when "session" is missing or null. After "stop", lookups on it
    // therefore give "<missing>" rather than failing.
    if (session == nullptr || !session->IsObject()) return {};
    return *session->AsObject();
  }

  // "shutdown" ends the helper cleanly and leaves the runtime directory empty.
  void ShutDown() {
    const Response shutdown = Send("shutdown");
    EXPECT_TRUE(shutdown.ok) << shutdown.line;
    // The exit code must be 0; on failure the helper's captured output is printed.
    EXPECT_EQ(helper_->Wait(), 0) << helper_->Output();
    EXPECT_TRUE(RuntimeEntries().empty());
  }

  corvane::testing::ScopedJackServer jack_;
  std::string modelPath_;
  std::string resourcesPath_;
  // Held in an optional so it can be launched in SetUp, after the JACK server has started.
  std::optional<HelperProcess> helper_;
};

inline std::string StringAt(const json::Object& object, const std::string& key) {
  const json::Value* value = json::Find(object, key);
  // An absent or non-string member yields the text "<missing>", so an equality check fails with a
  // readable value instead of crashing.
  return value != nullptr && value->IsString() ? *value->AsString() : std::string("<missing>");
}
