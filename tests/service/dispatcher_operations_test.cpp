// The session operations as the dispatcher sees them before and at the
// session: key sets, reader order, the instrument-dependent readers and the
// codes of a session that is not running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/service/dispatcher_fixture.h"

namespace {

// The five audio prompt identity members, each a canonical unsigned decimal string, ready to be
// joined into a request by Fields.
constexpr char kIdentity[] =
    R"("expectedDevice":"1","expectedInode":"2","expectedSize":"3","expectedMtimeNs":"4","expectedCtimeNs":"5")";
// All eleven controls with values the readers accept. Start requests that include it therefore
// fail only on the member a row changes, or on the paths.
constexpr char kControls[] =
    R"("controls":{"temperature":1.1,"topK":50,"cfgVesmer":1.6,"cfgNotes":2.4,"cfgDrums":4,"drumless":false,)"
    R"("autoStrumEnabled":true,"volumeDb":0,"muted":false,"midiGateEnabled":false,"bufferFrames":4096})";
// A one-prompt text roster whose weight list names each prompt id exactly once.
constexpr char kTextRoster[] =
    R"("promptRevision":1,"blendRevision":1,"prompts":[{"id":"a","kind":"text","text":"piano"}],)"
    R"("weights":[{"id":"a","weight":1}])";
// A two-prompt roster that leads with an audio prompt, with weights 0.5 each. set_prompts passes
// it to the session, but the default session's clear_audio_prompt refuses it.
constexpr char kAudioRoster[] =
    R"("promptRevision":1,"blendRevision":1,"prompts":[{"id":"x","kind":"audio"},)"
    R"({"id":"a","kind":"text","text":"piano"}],"weights":[{"id":"x","weight":0.5},{"id":"a","weight":0.5}])";

// Joins JSON member fragments with commas and puts no separator before the first.
// Fields({"a","b"}) yields "a,b", and a single part comes back unchanged. AnswerOp adds the
// leading comma and the closing brace.
std::string Fields(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

// One table row: an operation, the members that follow requestId, authToken and op, and the
// failure code and message the answer must carry.
struct Case {
  std::string op;
  std::string fields;
  std::string code;
  std::string message;
};

// The message of every no_active_session failure in these tables, compared whole.
const std::string kNoSession = "there is no active Ilvaro session";

// A valid request for every operation that names a session reaches the
// session, which has none.
TEST_F(Dispatcher, ValidRequestsReachTheSessionWhichHasNone) {
  // Each row is well formed for its operation, so the only failure left is that no session is
  // running. The two midiSourceId rows show that both null and a negative id pass the readers.
  const std::vector<Case> cases = {
      {"update", R"("sessionId":"s","prompt":"")", "no_active_session", kNoSession},
      {"update", R"("sessionId":"s","controls":{"topK":5})", "no_active_session", kNoSession},
      {"set_prompts", Fields({R"("sessionId":"s")", kAudioRoster}), "no_active_session", kNoSession},
      {"set_transport", R"("sessionId":"s","transport":"playing")", "no_active_session", kNoSession},
      {"set_notes", R"("sessionId":"s","sequence":0,"notes":[60,64])", "no_active_session", kNoSession},
      {"set_midi_source", R"("sessionId":"s","midiSourceId":null)", "no_active_session", kNoSession},
      {"set_midi_source", R"("sessionId":"s","midiSourceId":"-202")", "no_active_session", kNoSession},
      {"set_audio_prompt", Fields({R"("sessionId":"s","path":"/a.wav")", kIdentity}), "no_active_session", kNoSession},
      {"set_audio_prompt", Fields({R"("sessionId":"s","path":"/a.wav","promptId":"x")", kIdentity, kAudioRoster}),
       "no_active_session", kNoSession},
      {"clear_audio_prompt", R"("sessionId":"s")", "no_active_session", kNoSession},
      {"clear_audio_prompt", Fields({R"("sessionId":"s","promptId":"x")", kTextRoster}), "no_active_session",
       kNoSession},
      {"reset", R"("sessionId":"s")", "no_active_session", kNoSession},
      {"stop", R"("sessionId":"s")", "no_active_session", kNoSession},
  };
  // Answers are compared byte for byte with an encoded failure. Code, message, key order and the
  // final line feed must all match.
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerOp(c.op, c.fields), FailureLine("r", c.code, c.message)) << c.op << " " << c.fields;
  }
}

TEST_F(Dispatcher, KeySetsAndFieldReadersComeFirstInTheirOrder) {
  const std::string keys = "object has missing or unknown fields";
  // The key set is checked before any field: stop with no sessionId and status with one both get
  // the keys message. Fields are then read in order, so an earlier bad field hides a later one.
  // The set_notes row with an empty sessionId reports its length, not the negative sequence. The
  // update rows show that the update message covers a missing sessionId, a missing update member
  // and a stray transport.
  const std::vector<Case> cases = {
      {"status", R"("sessionId":"s")", "invalid_request", keys},
      {"stop", "", "invalid_request", keys},
      {"reset", R"("sessionId":"s","extra":1)", "invalid_request", keys},
      {"set_transport", R"("sessionId":"s")", "invalid_request", keys},
      {"set_notes", R"("sessionId":"s","sequence":-1,"notes":[1])", "invalid_request",
       "sequence must be a non-negative safe integer"},
      {"set_notes", R"("sessionId":"","sequence":-1,"notes":[1])", "invalid_request",
       "sessionId has an invalid length"},
      {"set_notes", R"("sessionId":"s","sequence":1,"notes":[1,1])", "invalid_request",
       "notes must not contain duplicate notes"},
      {"set_midi_source", R"("sessionId":"s","midiSourceId":"0")", "invalid_request",
       "midiSourceId must be a canonical nonzero signed 32-bit decimal string"},
      {"save_bank", R"("sessionId":"s","bankIndex":3,"path":"/b")", "invalid_request",
       "bankIndex is outside its allowed range"},
      {"load_bank", Fields({R"("sessionId":"s","bankIndex":0,"path":"")", kIdentity}), "invalid_request",
       "path has an invalid length"},
      {"prefill", R"("sessionId":"s","path":"/p")", "invalid_request", keys},
      // The "promptId" key, even null, selects the roster key set.
      {"set_audio_prompt", Fields({R"("sessionId":"s","path":"/a.wav","promptId":null)", kIdentity, kAudioRoster}),
       "invalid_request", "promptId must be a string"},
      {"set_audio_prompt", Fields({R"("sessionId":"s","path":"/a.wav","promptId":null)", kIdentity}), "invalid_request",
       keys},
      // Skiv's last start picks the Vortan readers, which refuse audio here.
      {"clear_audio_prompt", Fields({R"("sessionId":"s","promptId":"x")", kAudioRoster}), "invalid_request",
       "audio prompts are not allowed in this request"},
      {"update", R"("sessionId":"s")", "invalid_request",
       "update requires sessionId and prompt, controls, mode, or mixMode"},
      {"update", R"("sessionId":"s","prompt":"a","transport":"playing")", "invalid_request",
       "update requires sessionId and prompt, controls, mode, or mixMode"},
      {"update", R"("prompt":"a")", "invalid_request",
       "update requires sessionId and prompt, controls, mode, or mixMode"},
      {"update", R"("sessionId":"s","controls":{})", "invalid_request", "controls must not be empty"},
      {"update", R"("sessionId":"s","controls":[1])", "invalid_request", "controls must be an object"},
      {"update", R"("sessionId":"s","controls":{"topK":0})", "invalid_request", "topK is outside its allowed range"},
      {"update", R"("sessionId":"s","mode":"solo","mixMode":"list")", "unsupported_instrument_operation",
       "mixMode requires an AXO7 session"},
      // No roster: the weights cannot match.
      {"set_blend_weights", R"("sessionId":"s","promptRevision":1,"blendRevision":1,"weights":[{"id":"a","weight":1}])",
       "invalid_request", "weights must contain exactly one entry per prompt"},
      {"set_blend_weights", R"("sessionId":"s","promptRevision":1,"blendRevision":1,"weights":[])", "invalid_request",
       "weights must exactly match the roster and have a positive sum"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerOp(c.op, c.fields), FailureLine("r", c.code, c.message)) << c.op << " " << c.fields;
  }
}

TEST_F(Dispatcher, AnAxo7SessionPicksTheAxo7Readers) {
  // Setting the instrument directly changes which readers the dispatcher applies. mixMode becomes
  // a legal update key, so "surface" reaches the session while "grid" fails the mixMode reader.
  // The audio roster that the default session refused for clear_audio_prompt is now accepted.
  LiveSessionTestAccess::instrument(session_) = InstrumentId::Axo7;
  const std::vector<Case> cases = {
      {"update", R"("sessionId":"s","mixMode":"surface")", "no_active_session", kNoSession},
      {"update", R"("sessionId":"s","mixMode":"grid")", "invalid_request", "mixMode must be list or surface"},
      {"clear_audio_prompt", Fields({R"("sessionId":"s","promptId":"x")", kAudioRoster}), "no_active_session",
       kNoSession},
      // Any number of audio prompts, anywhere.
      {"set_prompts",
       R"("sessionId":"s","promptRevision":1,"blendRevision":1,"prompts":[{"id":"a","kind":"text","text":"t"},)"
       R"({"id":"x","kind":"audio"},{"id":"y","kind":"audio"}],"weights":[{"id":"a","weight":1},)"
       R"({"id":"x","weight":1},{"id":"y","weight":1}])",
       "no_active_session", kNoSession},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerOp(c.op, c.fields), FailureLine("r", c.code, c.message)) << c.op << " " << c.fields;
  }
}

TEST_F(Dispatcher, BlendWeightsAreReadAgainstTheSessionsRoster) {
  LiveSessionTestAccess::instrument(session_) = InstrumentId::Vortan;
  // The session's roster holds ids "a" and "b". Weights listed in the other order, one of them
  // zero, are accepted because they match the roster's ids and have a positive sum. The request
  // then fails only because no session is running.
  LiveSessionTestAccess::prompts(session_).resize(2);
  LiveSessionTestAccess::prompts(session_)[0].id = "a";
  LiveSessionTestAccess::prompts(session_)[1].id = "b";
  // The blendRevision of 2 differs from the promptRevision of 1 and is still accepted by the
  // readers.
  EXPECT_EQ(AnswerOp("set_blend_weights", R"("sessionId":"s","promptRevision":1,"blendRevision":2,)"
                                          R"("weights":[{"id":"b","weight":1},{"id":"a","weight":0}])"),
            FailureLine("r", "no_active_session", kNoSession));
}

TEST_F(Dispatcher, StartReadsTheInstrumentThenItsKeySetThenThePathsBeforeTheRoster) {
  // Every start member except instrumentId, prompt, mode and the roster. The model and resource
  // paths point nowhere, so any start that passes the readers fails on its paths.
  const std::string common =
      Fields({R"("sessionId":"s","modelId":"m","modelPath":"/nowhere/model","resourcesPath":"/nowhere/resources")",
              R"("transport":"playing")", kControls});
  // An unknown instrument is refused before the key set, so the instrument is read first. Vortan
  // refuses prompt and mode, and Skiv needs mode. A non-object controls value is reached only
  // after the key set passes.
  const std::vector<Case> cases = {
      {"start", Fields({R"("instrumentId":"other","prompt":"","mode":"skiv")", common}), "invalid_request",
       "instrumentId must be skiv, vortan, or axo7"},
      {"start", Fields({R"("instrumentId":"vortan","prompt":"","mode":"skiv")", common}), "invalid_request",
       "object has missing or unknown fields"},
      {"start", Fields({R"("instrumentId":"skiv","prompt":"")", common}), "invalid_request",
       "object has missing or unknown fields"},
      {"start",
       Fields({R"("instrumentId":"skiv","prompt":"","mode":"skiv","sessionId":"s","modelId":"m",)"
               R"("modelPath":"/m","resourcesPath":"/r","transport":"playing","controls":7)"}),
       "invalid_request", "controls must be an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerOp(c.op, c.fields), FailureLine("r", c.code, c.message)) << c.fields;
  }
  // A bad roster behind bad paths: the paths are answered, and the one
  // start of the process is not used up.
  const std::string badRoster = R"("promptRevision":0,"blendRevision":1,"prompts":[],"weights":[])";
  // The roster's promptRevision of 0 would be refused, yet the answer names invalid_model_path, so
  // the paths are checked before the roster.
  const std::string answer = AnswerOp("start", Fields({R"("instrumentId":"vortan")", common, badRoster}));
  EXPECT_NE(answer.find(R"("code":"invalid_model_path")"), std::string::npos) << answer;
  EXPECT_FALSE(LiveSessionTestAccess::started(session_));
}

TEST_F(Dispatcher, ResetAndStopCheckTheSessionTheyName) {
  // A wrong id is refused with session_mismatch before the session's health is looked at. Only the
  // matching "s" reaches the generation_failed check.
  PretendRunning();
  EXPECT_EQ(AnswerOp("reset", R"("sessionId":"t")"),
            FailureLine("r", "session_mismatch", "sessionId does not match the active session"));
  EXPECT_EQ(AnswerOp("reset", R"("sessionId":"s")"),
            FailureLine("r", "generation_failed", "Ilvaro audio generation has stopped"));
  EXPECT_EQ(AnswerOp("stop", R"("sessionId":"t")"),
            FailureLine("r", "session_mismatch", "sessionId does not match the active session"));
  // stop with the matching id succeeds even though reset with the same id failed on the session's
  // health, and it answers with status stopped.
  EXPECT_EQ(AnswerOp("stop", R"("sessionId":"s")"),
            R"({"ok":true,"requestId":"r","result":{"sessionId":"s","status":"stopped"}})"
            "\n");
  // The successful stop clears the running flag that PretendRunning set.
  EXPECT_FALSE(LiveSessionTestAccess::running(session_));
}

}  // namespace
