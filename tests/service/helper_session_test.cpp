// The serving helper with a live session, as its parent drives it: the test
// snapshot, a private JACK dummy server and one helper process per start
// (a process starts at most one session).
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

namespace {

constexpr char kControls[] =
    R"("controls":{"temperature":1.1,"topK":50,"cfgVesmer":1.6,"cfgNotes":2.4,"cfgDrums":4,"drumless":false,)"
    R"("autoStrumEnabled":true,"volumeDb":0,"muted":false,"midiGateEnabled":false,"bufferFrames":4096})";
constexpr char kTwoPrompts[] =
    R"("promptRevision":1,"blendRevision":1,"prompts":[{"id":"a","kind":"text","text":"warm piano"},)"
    R"({"id":"b","kind":"text","text":"drums"}],"weights":[{"id":"a","weight":0.5},{"id":"b","weight":0.5}])";

// One response as an object with its "ok" and either "result" or "error".
struct Response {
  bool ok = false;
  json::Object result;
  std::string code;
  std::string message;
  std::string line;
};

class HelperSession : public HelperRuntime {
 protected:
  void SetUp() override {
    HelperRuntime::SetUp();
    fs::path dataRoot;
    ASSERT_TRUE(CorvaneDataRoot(dataRoot));
    fs::create_directories(dataRoot);
    chmod(dataRoot.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(jack_.Start(48000, &error)) << error;

    const auto& snapshot = ilvarort::core::testing::TestSnapshot();
    modelPath_ = snapshot.small_model;
    resourcesPath_ = snapshot.resources;
    json::Object bootstrap = ValidBootstrap();
    bootstrap.insert_or_assign("modelsRoot", json::Value(fs::canonical(snapshot.root).string()));
    helper_.emplace(std::vector<std::string>{"serve"});
    helper_->Write(*json::Encode(json::Value(bootstrap)) + "\n");
    for (int attempt = 0; attempt < 4000 && !(fs::exists(PidPath()) && fs::file_size(PidPath()) > 0); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(PidPath())) << "the helper did not start serving";
  }

  // Sends op with the given members (without braces) and request id op.
  Response Send(const std::string& op, const std::string& fields = "") {
    std::string request = R"({"requestId":")" + op + R"(","op":")" + op + "\"";
    if (!fields.empty()) request += "," + fields;
    request += "}";
    std::string error;
    const std::optional<std::string> line = SendRequest(SocketPath(), CompleteRequest(request, kToken, 1), error);
    Response response;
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
    if (session == nullptr || !session->IsObject()) return {};
    return *session->AsObject();
  }

  // "shutdown" ends the helper cleanly and leaves the runtime directory empty.
  void ShutDown() {
    const Response shutdown = Send("shutdown");
    EXPECT_TRUE(shutdown.ok) << shutdown.line;
    EXPECT_EQ(helper_->Wait(), 0) << helper_->Output();
    EXPECT_TRUE(RuntimeEntries().empty());
  }

  corvane::testing::ScopedJackServer jack_;
  std::string modelPath_;
  std::string resourcesPath_;
  std::optional<HelperProcess> helper_;
};

std::string StringAt(const json::Object& object, const std::string& key) {
  const json::Value* value = json::Find(object, key);
  return value != nullptr && value->IsString() ? *value->AsString() : std::string("<missing>");
}

TEST_F(HelperSession, SkivPlaysNotesReportsStatusAndStops) {
  EXPECT_EQ(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[60])").code, "no_active_session");
  Response start = Send("start", StartFields("skiv", R"("prompt":"warm piano","mode":"skiv")"));
  ASSERT_TRUE(start.ok) << start.line;
  EXPECT_EQ(StringAt(start.result, "status"), "running");

  EXPECT_EQ(Send("start", StartFields("skiv", R"("prompt":"","mode":"skiv")")).code, "session_already_started");
  EXPECT_TRUE(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[60,64,67])").ok);
  EXPECT_EQ(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[62])").code, "stale_note_sequence");
  EXPECT_EQ(Send("set_notes", R"("sessionId":"other","sequence":2,"notes":[62])").code, "session_mismatch");
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","controls":{"topK":5},"mode":"solo")").ok);
  EXPECT_EQ(Send("update", R"("sessionId":"s1","mixMode":"list")").code, "unsupported_instrument_operation");
  EXPECT_EQ(Send("set_prompts", R"("sessionId":"s1",)" + std::string(kTwoPrompts)).code,
            "unsupported_instrument_operation");
  EXPECT_TRUE(Send("set_midi_source", R"("sessionId":"s1","midiSourceId":null)").ok);
  EXPECT_EQ(Send("set_midi_source", R"("sessionId":"s1","midiSourceId":"12345")").code, "midi_source_unavailable");
  EXPECT_TRUE(Send("set_transport", R"("sessionId":"s1","transport":"paused")").ok);
  EXPECT_TRUE(Send("reset", R"("sessionId":"s1")").ok);

  const json::Object report = SessionReport();
  EXPECT_EQ(StringAt(report, "instrumentId"), "skiv");
  EXPECT_EQ(StringAt(report, "status"), "running");
  EXPECT_EQ(StringAt(report, "mode"), "solo");
  EXPECT_EQ(StringAt(report, "transport"), "paused");

  const Response stop = Send("stop", R"("sessionId":"s1")");
  EXPECT_TRUE(stop.ok) << stop.line;
  EXPECT_EQ(StringAt(stop.result, "status"), "stopped");
  EXPECT_NE(Send("status").line.find(R"("session":null)"), std::string::npos);
  EXPECT_EQ(Send("stop", R"("sessionId":"s1")").code, "no_active_session");
  ShutDown();
}

TEST_F(HelperSession, VortanChangesItsRosterAndBlend) {
  const Response start = Send("start", StartFields("vortan", kTwoPrompts));
  ASSERT_TRUE(start.ok) << start.line;

  const Response blend = Send("set_blend_weights",
                              R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                              R"("weights":[{"id":"a","weight":1},{"id":"b","weight":0}])");
  ASSERT_TRUE(blend.ok) << blend.line;
  EXPECT_EQ(json::Find(blend.result, "blendRevision")->Int64Value().value_or(0), 2);
  EXPECT_EQ(Send("set_blend_weights",
                 R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                 R"("weights":[{"id":"a","weight":1},{"id":"b","weight":0}])")
                .code,
            "stale_blend_revision");
  const Response prompts = Send("set_prompts", R"("sessionId":"s1","promptRevision":2,"blendRevision":3,)"
                                               R"("prompts":[{"id":"c","kind":"text","text":"bass"}],)"
                                               R"("weights":[{"id":"c","weight":1}])");
  ASSERT_TRUE(prompts.ok) << prompts.line;
  EXPECT_EQ(json::Find(prompts.result, "prompts")->AsArray()->size(), 1u);
  EXPECT_EQ(Send("update", R"("sessionId":"s1","mixMode":"surface")").code, "unsupported_instrument_operation");
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","controls":{"volumeDb":-6})").ok);
  EXPECT_EQ(Send("factory_reset", R"("sessionId":"s1")").code, "unsupported_instrument_operation");
  EXPECT_EQ(StringAt(SessionReport(), "instrumentId"), "vortan");
  EXPECT_TRUE(Send("stop", R"("sessionId":"s1")").ok);
  ShutDown();
}

TEST_F(HelperSession, Axo7TakesItsMixModeAndFactoryReset) {
  const Response start = Send("start", StartFields("axo7", std::string(kTwoPrompts) + R"(,"mode":"skiv","mixMode":"list")"));
  ASSERT_TRUE(start.ok) << start.line;
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","mixMode":"surface")").ok);
  const Response blend = Send("set_blend_weights",
                              R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                              R"("weights":[{"id":"a","weight":0.25},{"id":"b","weight":0.75}])");
  EXPECT_TRUE(blend.ok) << blend.line;
  EXPECT_EQ(Send("set_blend_weights",
                 R"("sessionId":"s1","promptRevision":9,"blendRevision":3,)"
                 R"("weights":[{"id":"a","weight":0.25},{"id":"b","weight":0.75}])")
                .code,
            "prompt_revision_mismatch");
  const Response factory = Send("factory_reset", R"("sessionId":"s1")");
  EXPECT_TRUE(factory.ok) << factory.line;
  EXPECT_EQ(StringAt(SessionReport(), "mixMode"), "surface");
  ShutDown();  // with the session still running
}

}  // namespace
