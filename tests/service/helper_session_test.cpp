// The helper's session operations end to end, one helper process per start.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "tests/platform/midi/jack_midi_sender.h"
#include "tests/service/helper_session_fixture.h"
#include "tests/support/reference_tables.h"

namespace {

// Collects only the top-level keys, for exact comparison with the documented key tables.
std::set<std::string> KeysOf(const json::Object& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object) keys.insert(key);
  return keys;
}

// The keys docs/protocol.md lists under the headings, less those it marks
// as present only for audio prompts.
std::set<std::string> DocumentedKeys(const std::vector<std::string>& headings, bool withAudioOnlyKeys = true) {
  // Static, so the protocol document is read once per test process and shared by every test.
  static const std::string protocol = corvane::testing::ReferenceDocument("protocol.md");
  std::set<std::string> keys;
  for (const std::string& heading : headings) {
    const std::vector<corvane::testing::TableRow> rows = corvane::testing::TableAfter(protocol, heading);
    EXPECT_FALSE(rows.empty()) << "docs/protocol.md has no table under \"" << heading << "\"";
    for (const corvane::testing::TableRow& row : rows) {
      // A row counts as audio-only when its third column starts with "audio" and contains " only".
      // With withAudioOnlyKeys false those keys are dropped, which suits views that hold text
      // prompts only.
      const bool audioOnly = row.size() > 2 && row[2].starts_with("audio") && row[2].find(" only") != std::string::npos;
      if (withAudioOnlyKeys || !audioOnly) keys.insert(corvane::testing::FirstColumn({row}).at(0));
    }
  }
  return keys;
}

// Returns a reference to a static empty object when the member is missing or not an object. The
// reference stays valid and lookups on it give "<missing>".
const json::Object& ObjectAt(const json::Object& object, const std::string& key) {
  static const json::Object kNone;
  const json::Value* value = json::Find(object, key);
  return value != nullptr && value->IsObject() ? *value->AsObject() : kNone;
}

TEST_F(HelperSession, SkivPlaysNotesReportsStatusAndStops) {
  // Before any start, session operations are refused with no_active_session.
  EXPECT_EQ(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[60])").code, "no_active_session");
  Response start = Send("start", StartFields("skiv", R"("prompt":"warm piano","mode":"skiv")"));
  ASSERT_TRUE(start.ok) << start.line;
  EXPECT_EQ(StringAt(start.result, "status"), "running");

  // A second start is refused while a session runs, even though its fields are otherwise valid.
  EXPECT_EQ(Send("start", StartFields("skiv", R"("prompt":"","mode":"skiv")")).code, "session_already_started");
  EXPECT_TRUE(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[60,64,67])").ok);
  // Repeating sequence 1 is refused as stale, so each note update needs a sequence different from,
  // and here greater than, the last accepted one.
  EXPECT_EQ(Send("set_notes", R"("sessionId":"s1","sequence":1,"notes":[62])").code, "stale_note_sequence");
  // The sequence here is a fresh 2, so the refusal comes from the session id alone.
  EXPECT_EQ(Send("set_notes", R"("sessionId":"other","sequence":2,"notes":[62])").code, "session_mismatch");
  // A partial controls object plus a mode change is accepted on Skiv, while mixMode and
  // set_prompts are refused for this instrument.
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","controls":{"topK":5},"mode":"solo")").ok);
  EXPECT_EQ(Send("update", R"("sessionId":"s1","mixMode":"list")").code, "unsupported_instrument_operation");
  EXPECT_EQ(Send("set_prompts", R"("sessionId":"s1",)" + std::string(kTwoPrompts)).code,
            "unsupported_instrument_operation");
  // A null midiSourceId clears the selection. An id naming no present source is refused.
  EXPECT_TRUE(Send("set_midi_source", R"("sessionId":"s1","midiSourceId":null)").ok);
  EXPECT_EQ(Send("set_midi_source", R"("sessionId":"s1","midiSourceId":"12345")").code, "midi_source_unavailable");

  // A keyboard appears in the status's source list and can be selected by its id.
  corvane::testing::JackMidiSender keyboard;
  ASSERT_TRUE(keyboard.Open("keys"));
  const int port = keyboard.AddPort("out");
  ASSERT_GE(port, 0);
  std::string keyboardId;
  // Polls "status" up to 500 times at 20 ms (about 10 s) until a source whose name equals the
  // port's full name appears, then takes its id.
  for (int attempt = 0; attempt < 500 && keyboardId.empty(); ++attempt) {
    const json::Object report = SessionReport();
    const json::Value* sources = json::Find(report, "midiSources");
    for (const json::Value& source : sources != nullptr && sources->IsArray() ? *sources->AsArray() : json::Array{}) {
      if (StringAt(*source.AsObject(), "name") == keyboard.FullName(port)) {
        keyboardId = StringAt(*source.AsObject(), "id");
      }
    }
    if (keyboardId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(keyboardId.empty()) << "the keyboard never appeared in the status";
  EXPECT_TRUE(Send("set_midi_source", R"("sessionId":"s1","midiSourceId":")" + keyboardId + "\"").ok);
  EXPECT_EQ(StringAt(SessionReport(), "selectedMidiSourceId"), keyboardId);
  EXPECT_TRUE(Send("set_transport", R"("sessionId":"s1","transport":"paused")").ok);
  EXPECT_TRUE(Send("reset", R"("sessionId":"s1")").ok);

  const json::Object report = SessionReport();
  // The status keys must match the documented Status object and Skiv tables exactly, with nothing
  // extra and nothing missing.
  EXPECT_EQ(KeysOf(report), DocumentedKeys({"Status object", "Skiv keys"}));
  EXPECT_EQ(KeysOf(ObjectAt(report, "metrics")), DocumentedKeys({"metrics"}));
  // Audio-only keys are excluded because the session's prompt is text.
  EXPECT_EQ(KeysOf(ObjectAt(report, "prompt")), DocumentedKeys({"Skiv prompt view"}, false));
  EXPECT_EQ(StringAt(report, "instrumentId"), "skiv");
  EXPECT_EQ(StringAt(report, "status"), "running");
  // The update to "solo" and the later pause are both visible in the report.
  EXPECT_EQ(StringAt(report, "mode"), "solo");
  EXPECT_EQ(StringAt(report, "transport"), "paused");

  const Response stop = Send("stop", R"("sessionId":"s1")");
  EXPECT_TRUE(stop.ok) << stop.line;
  EXPECT_EQ(StringAt(stop.result, "status"), "stopped");
  // The raw line is searched because SessionReport turns a null session into an empty object.
  EXPECT_NE(Send("status").line.find(R"("session":null)"), std::string::npos);
  EXPECT_EQ(Send("stop", R"("sessionId":"s1")").code, "no_active_session");
  ShutDown();
}

TEST_F(HelperSession, VortanChangesItsRosterAndBlend) {
  const Response start = Send("start", StartFields("vortan", kTwoPrompts));
  ASSERT_TRUE(start.ok) << start.line;

  // blendRevision 2 is the first above the starting revision 1, so it is accepted and echoed back
  // in the result.
  const Response blend = Send("set_blend_weights", R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                                                   R"("weights":[{"id":"a","weight":1},{"id":"b","weight":0}])");
  ASSERT_TRUE(blend.ok) << blend.line;
  EXPECT_EQ(json::Find(blend.result, "blendRevision")->Int64Value().value_or(0), 2);
  // Resending blendRevision 2 is refused as stale, so the blend revision must strictly increase.
  EXPECT_EQ(Send("set_blend_weights", R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                                      R"("weights":[{"id":"a","weight":1},{"id":"b","weight":0}])")
                .code,
            "stale_blend_revision");
  // Replaces the two-prompt roster with the single prompt "c", raising both revisions past their
  // current values of 1 and 2.
  const Response prompts = Send("set_prompts", R"("sessionId":"s1","promptRevision":2,"blendRevision":3,)"
                                               R"("prompts":[{"id":"c","kind":"text","text":"bass"}],)"
                                               R"("weights":[{"id":"c","weight":1}])");
  ASSERT_TRUE(prompts.ok) << prompts.line;
  EXPECT_EQ(json::Find(prompts.result, "prompts")->AsArray()->size(), 1u);
  // Vortan refuses mixMode and factory_reset but accepts a plain controls update.
  EXPECT_EQ(Send("update", R"("sessionId":"s1","mixMode":"surface")").code, "unsupported_instrument_operation");
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","controls":{"volumeDb":-6})").ok);
  EXPECT_EQ(Send("factory_reset", R"("sessionId":"s1")").code, "unsupported_instrument_operation");
  const json::Object report = SessionReport();
  EXPECT_EQ(StringAt(report, "instrumentId"), "vortan");
  EXPECT_EQ(KeysOf(report), DocumentedKeys({"Status object", "Vortan keys"}));
  const json::Value* roster = json::Find(report, "prompts");
  ASSERT_TRUE(roster != nullptr && roster->IsArray() && !roster->AsArray()->empty());
  // Only the first roster entry is checked. Audio-only keys are dropped because "c" is a text
  // prompt.
  EXPECT_EQ(KeysOf(*roster->AsArray()->front().AsObject()), DocumentedKeys({"Roster views"}, false));
  EXPECT_TRUE(Send("stop", R"("sessionId":"s1")").ok);
  ShutDown();
}

TEST_F(HelperSession, Axo7TakesItsMixModeAndFactoryReset) {
  // AXO7 accepts the roster, a mode and a mixMode in a single start.
  const Response start =
      Send("start", StartFields("axo7", std::string(kTwoPrompts) + R"(,"mode":"skiv","mixMode":"list")"));
  ASSERT_TRUE(start.ok) << start.line;
  EXPECT_TRUE(Send("update", R"("sessionId":"s1","mixMode":"surface")").ok);
  const Response blend = Send("set_blend_weights", R"("sessionId":"s1","promptRevision":1,"blendRevision":2,)"
                                                   R"("weights":[{"id":"a","weight":0.25},{"id":"b","weight":0.75}])");
  EXPECT_TRUE(blend.ok) << blend.line;
  // promptRevision 9 does not equal the current prompt revision 1, which gives a mismatch error
  // distinct from the stale-revision error.
  EXPECT_EQ(Send("set_blend_weights", R"("sessionId":"s1","promptRevision":9,"blendRevision":3,)"
                                      R"("weights":[{"id":"a","weight":0.25},{"id":"b","weight":0.75}])")
                .code,
            "prompt_revision_mismatch");
  const Response factory = Send("factory_reset", R"("sessionId":"s1")");
  EXPECT_TRUE(factory.ok) << factory.line;
  const json::Object report = SessionReport();
  // The mixMode set before factory_reset is still reported after it.
  EXPECT_EQ(StringAt(report, "mixMode"), "surface");
  EXPECT_EQ(KeysOf(report), DocumentedKeys({"Status object", "AXO7 keys"}));
  ShutDown();  // with the session still running
}

}  // namespace
