// The operations that read or write the user's files, end to end against the
// helper: audio prompts, state banks and prefill, with files made here.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/json/json.h"
#include "session/audio_prompt_identity.h"
#include "session/live_lease.h"
#include "tests/engine/test_models.h"
#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/service/helper_session_fixture.h"

namespace {

namespace mx = mlx::core;

// Used in staging bank names such as ".bank-1.<uuid>.partial.safetensors".
constexpr char kBankUuid[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kSessionMismatch[] = "sessionId does not match the active session";

// The five identity keys of a file as the parent approved it.
std::string IdentityOf(const fs::path& file) {
  // Uses stat, which follows links, and fails the test if the file cannot be read or converted.
  // Each of the five values is sent as a decimal string.
  struct stat info {};
  AudioPromptIdentity identity;
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  EXPECT_TRUE(AudioPromptIdentityFromStat(info, identity)) << file;
  return R"("expectedDevice":")" + std::to_string(identity.device) + R"(","expectedInode":")" +
         std::to_string(identity.inode) + R"(","expectedSize":")" + std::to_string(identity.size) +
         R"(","expectedMtimeNs":")" + std::to_string(identity.mtimeNs) + R"(","expectedCtimeNs":")" +
         std::to_string(identity.ctimeNs) + "\"";
}

// "path" and the identity of file (the identity of identityFrom when given).
std::string FileFields(const fs::path& file, const fs::path& identityFrom = {}) {
  // With identityFrom, the request names one file but carries another file's identity. This lets a
  // missing file borrow tone_'s identity, and lets identity mismatches be built on purpose.
  return R"("path":")" + file.string() + "\"," + IdentityOf(identityFrom.empty() ? file : identityFrom);
}

// One request of a table and what it must get: an empty code for success,
// else the code and the message.
struct Expectation {
  std::string name;
  std::string fields;
  std::string code;
  std::string message;
};

// Adds the user files these tests send: a short tone, a text file, a symbolic link to the tone and
// a path that does not exist. It also adds the AXO7 bank directory for the small model inside the
// data root.
class HelperUserFiles : public HelperSession {
 protected:
  void SetUp() override {
    HelperSession::SetUp();
    // Stops early if the base SetUp hit a fatal assertion, since the data root or the helper may
    // then be missing.
    if (HasFatalFailure()) return;
    tone_ = temp_.path() / "tone.wav";
    // 24000 frames of mono audio at 16 kHz, which is 1.5 s of a 330 Hz sine.
    WritePcm16Wav(tone_, 16000, 1, SineSamples(16000, 1, 24000, 330.0, 0.5));
    notAudio_ = MakeFile(temp_, "notes.txt");
    link_ = MakeLink(temp_, "link.wav", tone_);
    missing_ = temp_.path() / "missing.wav";
    ASSERT_TRUE(CorvaneDataRoot(dataRoot_));
    bankDirectory_ = dataRoot_ / "Library" / "instruments" / "axo7" / "banks" / "ilvaro-realtime-2-small";
    fs::create_directories(bankDirectory_);
    // Walks from the bank directory up to, but not including, the data root and sets each level to
    // 0700. The data root itself was already set in the base SetUp.
    for (fs::path directory = bankDirectory_; directory != dataRoot_; directory = directory.parent_path()) {
      chmod(directory.c_str(), 0700);
    }
  }

  // Polls "status" until ready says yes, giving up after some 30 s.
  bool Eventually(const std::function<bool(const json::Object& report)>& ready) {
    // 1500 attempts at 20 ms each is about 30 s, plus the time each status request takes.
    for (int attempt = 0; attempt < 1500; ++attempt) {
      if (ready(SessionReport())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends each row in order with op as its requestId. An empty expected code demands success;
  // otherwise both the code and the exact message must match.
  void Check(const std::string& op, const std::vector<Expectation>& table) {
    for (const Expectation& expected : table) {
      const Response response = Send(op, expected.fields);
      if (expected.code.empty()) {
        EXPECT_TRUE(response.ok) << expected.name << ": " << response.line;
        continue;
      }
      EXPECT_EQ(response.code, expected.code) << expected.name << ": " << response.line;
      EXPECT_EQ(response.message, expected.message) << expected.name;
    }
  }

  // The failures every audio prompt request meets before the session acts.
  std::vector<Expectation> AudioFileFailures(const std::string& before) const {
    // before is a prefix of members ending in a comma. Every row fails on the file itself: a
    // relative path, a missing file, a symbolic link, another file's identity, or a text file that
    // cannot be decoded.
    return {
        {"relative path", before + R"("path":"tone.wav",)" + IdentityOf(tone_), "invalid_audio_prompt",
         "the audio prompt path must be absolute"},
        {"missing file", before + FileFields(missing_, tone_), "invalid_audio_prompt",
         "the audio prompt must be a non-empty regular file"},
        {"symbolic link", before + FileFields(link_, tone_), "invalid_audio_prompt",
         "the audio prompt must be a non-empty regular file"},
        {"identity of another file", before + FileFields(tone_, notAudio_), "invalid_audio_prompt",
         "the audio prompt no longer matches the approved file"},
        {"not audio", before + FileFields(notAudio_), "audio_prompt_decode_failed",
         "the selected file is not a supported audio file"},
    };
  }

  // "prefill", "save_bank" and "load_bank" on an instrument without them.
  void ExpectNoBanksOrPrefill() {
    // All three operations are refused with the same AXO7-only message.
    const std::string axo7Only = "this operation requires an AXO7 session";
    const fs::path staging = bankDirectory_ / (".bank-1." + std::string(kBankUuid) + ".partial.safetensors");
    Check("prefill",
          {{"prefill", R"("sessionId":"s1",)" + FileFields(tone_), "unsupported_instrument_operation", axo7Only}});
    Check("save_bank", {{"save", R"("sessionId":"s1","bankIndex":0,"path":")" + staging.string() + "\"",
                         "unsupported_instrument_operation", axo7Only}});
    Check("load_bank", {{"load", R"("sessionId":"s1","bankIndex":0,)" + FileFields(tone_),
                         "unsupported_instrument_operation", axo7Only}});
    // An empty bank directory shows that the refused save_bank created no staging file.
    EXPECT_TRUE(fs::is_empty(bankDirectory_));
  }

  fs::path tone_;
  fs::path notAudio_;
  fs::path link_;
  fs::path missing_;
  fs::path dataRoot_;
  fs::path bankDirectory_;
};

std::int64_t IntAt(const json::Object& object, const std::string& key) {
  const json::Value* value = json::Find(object, key);
  // Returns -1 when the member is missing or not an integer, which no revision checked here can
  // equal.
  return value != nullptr ? value->Int64Value().value_or(-1) : -1;
}

// Same helper as in the session test; each copy sits in its own file's anonymous namespace, so the
// two do not clash.
const json::Object& ObjectAt(const json::Object& object, const std::string& key) {
  static const json::Object kNone;
  const json::Value* value = json::Find(object, key);
  return value != nullptr && value->IsObject() ? *value->AsObject() : kNone;
}

// The roster entries of a roster result as "id:kind" words, audio entries
// with ":label".
std::vector<std::string> RosterOf(const json::Object& result) {
  std::vector<std::string> entries;
  const json::Value* prompts = json::Find(result, "prompts");
  if (prompts == nullptr || !prompts->IsArray()) return entries;
  for (const json::Value& entry : *prompts->AsArray()) {
    const json::Object& object = *entry.AsObject();
    std::string word = StringAt(object, "id") + ":" + StringAt(object, "kind");
    // For example, an audio entry "v" labelled "tone.wav" becomes "v:audio:tone.wav", and a text
    // entry "a" becomes "a:text".
    if (StringAt(object, "kind") == "audio") word += ":" + StringAt(object, "label");
    entries.push_back(word);
  }
  return entries;
}

// Whether the roster entry at index of a status report is ready.
bool RosterEntryReady(const json::Object& report, std::size_t index) {
  const json::Value* prompts = json::Find(report, "prompts");
  // An index past the end of the roster counts as not ready rather than being an error.
  return prompts != nullptr && prompts->IsArray() && index < prompts->AsArray()->size() &&
         StringAt(*prompts->AsArray()->at(index).AsObject(), "status") == "ready";
}

TEST_F(HelperUserFiles, SkivAudioPromptReplacesTheTextAndClearingReturnsToIt) {
  ASSERT_TRUE(Send("start", StartFields("skiv", R"("prompt":"warm piano","mode":"skiv")")).ok);
  const std::string session = R"("sessionId":"s1",)";
  Check("set_audio_prompt", AudioFileFailures(session));
  // Only one of the five identity keys is given, which the request parser refuses before the file
  // is looked at.
  Check("set_audio_prompt",
        {{"missing identity key", session + R"("path":")" + tone_.string() + R"(","expectedDevice":"1")",
          "invalid_request", "object has missing or unknown fields"},
         {"roster form on Skiv", session + R"("promptId":"a",)" + kTwoPrompts + "," + FileFields(tone_),
          "unsupported_instrument_operation", "this operation requires a Vortan session"}});
  // After every refused request the text prompt is still at revision 1.
  EXPECT_EQ(IntAt(ObjectAt(SessionReport(), "prompt"), "revision"), 1) << "failures changed nothing";

  const Response set = Send("set_audio_prompt", session + FileFields(tone_));
  ASSERT_TRUE(set.ok) << set.line;
  const json::Object& prompt = ObjectAt(set.result, "prompt");
  EXPECT_EQ(StringAt(prompt, "kind"), "audio");
  EXPECT_EQ(StringAt(prompt, "label"), "tone.wav");
  // Setting the audio prompt takes revision 2. Clearing it below returns to the text prompt at
  // revision 3.
  EXPECT_EQ(IntAt(prompt, "revision"), 2);
  EXPECT_TRUE(Eventually([](const json::Object& report) {
    return StringAt(ObjectAt(report, "prompt"), "status") == "ready";
  })) << "the engine encodes the file's audio";

  const Response clear = Send("clear_audio_prompt", R"("sessionId":"s1")");
  ASSERT_TRUE(clear.ok) << clear.line;
  const json::Object report = ObjectAt(SessionReport(), "prompt");
  EXPECT_EQ(StringAt(report, "kind"), "text");
  EXPECT_EQ(IntAt(report, "revision"), 3);
  EXPECT_EQ(Send("clear_audio_prompt", R"("sessionId":"other")").code, "session_mismatch");

  ExpectNoBanksOrPrefill();
  ShutDown();
}

TEST_F(HelperUserFiles, VortanHoldsOneAudioPromptInSlotZero) {
  ASSERT_TRUE(Send("start", StartFields("vortan", kTwoPrompts)).ok);
  // Revisions 2 and 2 stay unused by the failures, so the success below can take them.
  const auto withAudio = [](const std::string& id, int revision) {
    const std::string r = std::to_string(revision);
    return R"("sessionId":"s1","promptId":")" + id + R"(","promptRevision":)" + r + R"(,"blendRevision":)" + r +
           R"(,"prompts":[{"id":")" + id + R"(","kind":"audio"},{"id":"a","kind":"text","text":"warm piano"}],)" +
           R"("weights":[{"id":")" + id + R"(","weight":0.5},{"id":"a","weight":0.5}],)";
  };
  // These failures use revision 2 and do not consume it, so the successful request below can still
  // use revision 2.
  Check("set_audio_prompt", AudioFileFailures(withAudio("v", 2)));
  Check("set_audio_prompt",
        {{"Skiv form on Vortan", R"("sessionId":"s1",)" + FileFields(tone_), "unsupported_instrument_operation",
          "Vortan audio prompts require a roster-bound prompt id"},
         {"promptId null",
          R"("sessionId":"s1","promptId":null,"promptRevision":2,"blendRevision":2,)"
          R"("prompts":[{"id":"v","kind":"audio"},{"id":"a","kind":"text","text":"warm piano"}],)"
          R"("weights":[{"id":"v","weight":0.5},{"id":"a","weight":0.5}],)" +
              FileFields(tone_),
          "invalid_request", "promptId must be a string"},
         {"audio entry not first",
          R"("sessionId":"s1","promptId":"v","promptRevision":2,"blendRevision":2,)"
          R"("prompts":[{"id":"a","kind":"text","text":"warm piano"},{"id":"v","kind":"audio"}],)"
          R"("weights":[{"id":"v","weight":0.5},{"id":"a","weight":0.5}],)" +
              FileFields(tone_),
          "invalid_request", "the single audio prompt must be the first prompt"},
         {"stale revision", withAudio("v", 1) + FileFields(tone_), "stale_prompt_revision",
          "promptRevision must increase monotonically"}});

  const Response set = Send("set_audio_prompt", withAudio("v", 2) + FileFields(tone_));
  ASSERT_TRUE(set.ok) << set.line;
  EXPECT_EQ(RosterOf(set.result), (std::vector<std::string>{"v:audio:tone.wav", "a:text"}));
  EXPECT_TRUE(Eventually([](const json::Object& report) { return RosterEntryReady(report, 0); }))
      << "the engine encodes the file's audio";
  // With "v" loaded, a different audio id is refused. The same id at revision 3 is accepted, so
  // refused requests again leave revision 3 free.
  Check("set_audio_prompt", {{"another audio prompt", withAudio("w", 3) + FileFields(tone_), "audio_prompt_not_loaded",
                              "clear the current audio prompt before selecting another one"},
                             {"the same id again", withAudio("v", 3) + FileFields(tone_), "", ""}});

  // Starts with a comma because it follows the closing revision member of each clear request.
  const std::string textOnly = R"(,"prompts":[{"id":"a","kind":"text","text":"warm piano"}],)"
                               R"("weights":[{"id":"a","weight":1}])";
  Check("clear_audio_prompt",
        {{"roster still holding audio", withAudio("v", 4).substr(0, withAudio("v", 4).size() - 1), "invalid_request",
          "audio prompts are not allowed in this request"},
         {"another prompt id", R"("sessionId":"s1","promptId":"w","promptRevision":4,"blendRevision":4)" + textOnly,
          "audio_prompt_not_loaded",
          "promptId must identify the current audio prompt and the replacement roster must be text-only"},
         {"clears", R"("sessionId":"s1","promptId":"v","promptRevision":4,"blendRevision":4)" + textOnly, "", ""}});
  // Once "v" is cleared at revision 4, a new audio id is accepted at revision 5.
  const Response other = Send("set_audio_prompt", withAudio("w", 5) + FileFields(tone_));
  EXPECT_TRUE(other.ok) << "a new audio prompt once the old one is cleared: " << other.line;
  EXPECT_EQ(RosterOf(other.result), (std::vector<std::string>{"w:audio:tone.wav", "a:text"}));

  ExpectNoBanksOrPrefill();
  ShutDown();
}

TEST_F(HelperUserFiles, Axo7SavesLoadsAndPrefillsFromTheUsersFiles) {
  ASSERT_TRUE(Send("start", StartFields("axo7", std::string(kTwoPrompts) + R"(,"mode":"skiv","mixMode":"list")")).ok);
  // A roster change for promptId: the text prompt "a", then the audio prompts.
  const auto roster = [](const std::string& promptId, int revision, const std::vector<std::string>& audioIds) {
    const std::string r = std::to_string(revision);
    std::string prompts = R"({"id":"a","kind":"text","text":"warm piano"})";
    std::string weights = R"({"id":"a","weight":0.5})";
    for (const std::string& id : audioIds) {
      prompts += R"(,{"id":")" + id + R"(","kind":"audio"})";
      weights += R"(,{"id":")" + id + R"(","weight":0.5})";
    }
    return R"("sessionId":"s1","promptId":")" + promptId + R"(","promptRevision":)" + r + R"(,"blendRevision":)" + r +
           R"(,"prompts":[)" + prompts + R"(],"weights":[)" + weights + "]";
  };
  Check("set_audio_prompt", AudioFileFailures(roster("x", 2, {"x"}) + ","));
  Check("set_audio_prompt",
        {{"Skiv form on AXO7", R"("sessionId":"s1",)" + FileFields(tone_), "unsupported_instrument_operation",
          "Vortan audio prompts require a roster-bound prompt id"}});
  const Response set = Send("set_audio_prompt", roster("x", 2, {"x"}) + "," + FileFields(tone_));
  ASSERT_TRUE(set.ok) << set.line;
  // On AXO7 the audio entry follows the text prompt, so readiness is checked at index 1.
  EXPECT_EQ(RosterOf(set.result), (std::vector<std::string>{"a:text", "x:audio:tone.wav"}));
  ASSERT_TRUE(Eventually([](const json::Object& report) { return RosterEntryReady(report, 1); }));

  // A second audio prompt keeps the first one in the roster.
  Check("set_audio_prompt", {{"drops the loaded one", roster("y", 3, {"y"}) + "," + FileFields(tone_),
                              "audio_prompt_not_loaded", "loaded AXO7 audio prompts must retain their id"}});
  const Response second = Send("set_audio_prompt", roster("y", 3, {"x", "y"}) + "," + FileFields(tone_));
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_EQ(RosterOf(second.result), (std::vector<std::string>{"a:text", "x:audio:tone.wav", "y:audio:tone.wav"}));
  ASSERT_TRUE(Eventually([](const json::Object& report) { return RosterEntryReady(report, 2); }));

  // A clear must name a loaded audio id and send a roster without it. Here "x" is dropped and "y"
  // stays.
  Check("clear_audio_prompt", {{"replacement keeps it", roster("x", 4, {"x", "y"}), "audio_prompt_not_loaded",
                                "the replacement roster must clear the selected audio prompt"},
                               {"not loaded", roster("z", 4, {"y"}), "audio_prompt_not_loaded",
                                "promptId does not identify a loaded AXO7 audio prompt"},
                               {"clears", roster("x", 4, {"y"}), "", ""}});
  EXPECT_EQ(RosterOf(SessionReport()), (std::vector<std::string>{"a:text", "y:audio:tone.wav"}));

  // Banks: the helper writes the staging name, the parent renames it.
  const std::string staging = ".bank-1." + std::string(kBankUuid) + ".partial.safetensors";
  const auto save = [&](int slot, const std::string& path) {
    return R"("sessionId":"s1","bankIndex":)" + std::to_string(slot) + R"(,"path":")" + path + "\"";
  };
  const Response saved = Send("save_bank", save(0, (bankDirectory_ / staging).string()));
  ASSERT_TRUE(saved.ok) << saved.line;
  struct stat bank {};
  // lstat checks the staging file itself. It must be a regular file, owner read-write only, with
  // one link and some content.
  ASSERT_EQ(lstat((bankDirectory_ / staging).c_str(), &bank), 0);
  EXPECT_TRUE(S_ISREG(bank.st_mode));
  EXPECT_EQ(bank.st_mode & 07777, 0600u);
  EXPECT_EQ(bank.st_nlink, 1u);
  EXPECT_GT(bank.st_size, 0);
  const std::string slotTwoStaging = ".bank-2." + std::string(kBankUuid) + ".partial.safetensors";
  Check("save_bank",
        {{"staging file exists", save(0, (bankDirectory_ / staging).string()), "invalid_bank_path",
          "the bank partial path must not already exist"},
         {"name of another slot", save(1, (bankDirectory_ / staging).string()), "invalid_bank_path",
          "the bank path does not match the requested AXO7 bank slot"},
         {"dot-dot component", save(1, (bankDirectory_ / ".." / "ilvaro-realtime-2-small" / slotTwoStaging).string()),
          "invalid_bank_path", "the bank path is outside the AXO7 model bank directory"},
         {"slot out of range", save(3, (bankDirectory_ / slotTwoStaging).string()), "invalid_request",
          "bankIndex is outside its allowed range"}});

  // Stands in for the parent's rename of the staging file to its final name.
  const fs::path final = bankDirectory_ / "bank-1.safetensors";
  fs::rename(bankDirectory_ / staging, final);
  // The copy has the same contents but its own identity, so its identity cannot vouch for the
  // final bank.
  const fs::path copy = temp_.path() / "elsewhere.safetensors";
  fs::copy_file(final, copy);
  // A copy under the bankIndex 2 name with mode 0644. It carries its own identity, yet is refused
  // as unverified.
  const fs::path readable = bankDirectory_ / "bank-3.safetensors";
  fs::copy_file(final, readable);
  chmod(readable.c_str(), 0644);
  const fs::path damaged = bankDirectory_ / "bank-2.safetensors";
  // Garbage bytes with the owner-only mode, so the refusal comes from loading and not from path or
  // permission checks.
  WriteBytes(damaged, "not a state file", 0600);
  Check("load_bank", {{"final name of another slot", R"("sessionId":"s1","bankIndex":1,)" + FileFields(final),
                       "invalid_bank_path", "the bank path does not match the requested AXO7 bank slot"},
                      {"outside the bank directory",
                       R"("sessionId":"s1","bankIndex":0,"path":")" + (temp_.path() / "bank-1.safetensors").string() +
                           "\"," + IdentityOf(final),
                       "invalid_bank_path", "the bank path is outside the AXO7 model bank directory"},
                      {"identity of another file", R"("sessionId":"s1","bankIndex":0,)" + FileFields(final, copy),
                       "invalid_bank_path", "the bank no longer matches the verified state file"},
                      {"readable by others", R"("sessionId":"s1","bankIndex":2,)" + FileFields(readable),
                       "invalid_bank_path", "the bank no longer matches the verified state file"},
                      {"damaged", R"("sessionId":"s1","bankIndex":1,)" + FileFields(damaged), "bank_load_failed",
                       "AXO7 could not load the requested state bank"},
                      {"loads", R"("sessionId":"s1","bankIndex":0,)" + FileFields(final), "", ""}});
  // The failed loads did not stop the session.
  EXPECT_EQ(StringAt(SessionReport(), "status"), "running");

  // The model's shapes with other element types would fail the model's next
  // call: refused before it is loaded, and the session plays on.
  const fs::path otherTypes = bankDirectory_ / "bank-3.safetensors";
  // Removes the 0644 copy so the converted bank can take the bankIndex 2 name.
  fs::remove(otherTypes);
  std::unordered_map<std::string, mx::array> arrays = ilvarort::core::testing::ReadStateFile(final.string());
  for (auto& [name, array] : arrays) {
    // Every float32 array becomes int32 and every other array becomes float32, keeping the shapes
    // while changing every element type.
    array = mx::astype(array, array.dtype() == mx::float32 ? mx::int32 : mx::float32);
  }
  ilvarort::core::testing::WriteStateFile(otherTypes.string(), arrays);
  // Owner-only, so only the element types differ from a bank that would load.
  chmod(otherTypes.c_str(), 0600);
  Check("load_bank", {{"other element types", R"("sessionId":"s1","bankIndex":2,)" + FileFields(otherTypes),
                       "bank_load_failed", "AXO7 could not load the requested state bank"},
                      {"loads after it", R"("sessionId":"s1","bankIndex":0,)" + FileFields(final), "", ""}});
  EXPECT_EQ(StringAt(SessionReport(), "status"), "running");

  // Prefill needs 97920 frames at 48 kHz; one fewer is refused.
  const fs::path shortMusic = temp_.path() / "short.wav";
  // Two files at 48 kHz stereo, 97919 and 97920 frames long, one frame below and at the stated
  // requirement.
  WritePcm16Wav(shortMusic, 48000, 2, SineSamples(48000, 2, 97919, 220.0, 0.5));
  const fs::path music = temp_.path() / "music.wav";
  WritePcm16Wav(music, 48000, 2, SineSamples(48000, 2, 97920, 220.0, 0.5));
  // The missing file borrows music's identity so the refusal comes from the file's absence.
  Check("prefill",
        {{"missing file", R"("sessionId":"s1",)" + FileFields(missing_, music), "invalid_audio_prompt",
          "the prefill audio must be a non-empty regular file"},
         {"not audio", R"("sessionId":"s1",)" + FileFields(notAudio_), "audio_prompt_decode_failed",
          "the prefill audio could not be converted to 48 kHz stereo"},
         {"one frame too short", R"("sessionId":"s1",)" + FileFields(shortMusic), "prefill_audio_too_short",
          "prefill audio must contain more than two seconds at 48 kHz"},
         {"long enough", R"("sessionId":"s1",)" + FileFields(music), "", ""},
         {"wrong session", R"("sessionId":"other",)" + FileFields(music), "session_mismatch", kSessionMismatch}});
  EXPECT_EQ(StringAt(SessionReport(), "status"), "running");
  ShutDown();
  EXPECT_TRUE(fs::exists(final)) << "the helper never removes a finished bank";
}

}  // namespace
