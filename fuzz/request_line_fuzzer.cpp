// A request as the helper gets it: the bytes arrive on a socket, ReadLine
// frames one line, ParseObject makes it an object, and the readers of one
// operation take it apart. The first input byte chooses the operation and
// whether reading stops at the first failure, as the dispatcher does, or goes
// on through every reader of the operation; the rest is what the peer sent.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/json/json.h"
#include "service/envelopes.h"
#include "service/field_readers.h"
#include "service/line_reader.h"
#include "service/roster_readers.h"
#include "session/types.h"

namespace json = corvane::json;

namespace {

// Runs the readers of one operation in the dispatcher's order. Strict: the
// first failure ends the request; otherwise every reader runs.
class Request {
 public:
  // Holds a reference to object, so the parsed object must outlive the Request; strict is true
  // when the selector's top bit is clear.
  Request(const json::Object& object, bool strict) : object_(object), strict_(strict) {}

  // False once a failure has ended a strict request.
  bool Check(bool ok) {
    // Only the first failure's message is kept, so later readers overwriting error_ do not change
    // what the reply reports.
    if (!ok && failed_.empty()) failed_ = error_;
    // When not strict, a failure still returns true, so a chain of && calls goes on to the next
    // reader; for example, a bad sessionId is followed by the revision reads.
    return ok || !strict_;
  }
  const json::Object& object() const { return object_; }
  // Outside readers write their message straight into error_, and Check copies it into failed_ if
  // it is the first failure.
  std::string& error() { return error_; }
  const std::string& firstFailure() const { return failed_; }

  // The value goes into a local that is thrown away; only whether the read passes matters.
  bool String(std::string_view key, std::size_t min, std::size_t max) {
    std::string value;
    return Check(ReadString(object_, key, value, min, max, error_));
  }
  bool Id(std::string_view key) { return String(key, 1, 200); }
  bool Path(std::string_view key) { return String(key, 1, 1024); }
  // Both revisions land in one discarded variable. When strict, a failed promptRevision skips
  // blendRevision, because Check returns false.
  bool Revisions() {
    std::uint64_t revision = 0;
    return Check(ReadPositiveRevision(object_, "promptRevision", revision, error_)) &&
           Check(ReadPositiveRevision(object_, "blendRevision", revision, error_));
  }
  bool Identity() {
    AudioPromptIdentity identity;
    return Check(ReadAudioPromptIdentity(object_, identity, error_));
  }
  // "controls" must be an object, read with or without every key required.
  bool ControlsObject(bool requireAllKeys) {
    const json::Value* value = json::Find(object_, "controls");
    // ParseControls takes an object, so a missing or non-object value gets its own message here.
    if (value == nullptr || !value->IsObject()) {
      error_ = "controls must be an object";
      return Check(false);
    }
    Controls controls;
    return Check(ParseControls(*value->AsObject(), requireAllKeys, controls, error_));
  }
  bool Roster(bool axo7, bool allowAudio) {
    std::vector<VortanPrompt> roster;
    const bool read = axo7 ? ReadAxo7Prompts(object_, "prompts", allowAudio, roster, error_)
                           : ReadVortanPrompts(object_, "prompts", allowAudio, roster, error_);
    // When not strict, a failed roster read still reaches Weights, with the roster as the reader
    // left it.
    if (!Check(read)) return false;
    return Weights(roster);
  }
  bool Weights(const std::vector<VortanPrompt>& roster) {
    std::vector<float> weights;
    return Check(ReadVortanWeights(object_, "weights", roster, weights, error_));
  }
  // The object must hold exactly these keys.
  bool Keys(std::initializer_list<std::string_view> keys) { return Check(ExactKeys(object_, keys, error_)); }

 private:
  const json::Object& object_;
  bool strict_;
  // The message of the most recent failing reader; failed_ keeps the first one.
  std::string error_;
  std::string failed_;
};

// The session's roster for "set_blend_weights".
const std::vector<VortanPrompt>& CurrentRoster() {
  // Built once: three ids, with only the third marked as an audio prompt, so weights are checked
  // against a roster that mixes kinds.
  static const std::vector<VortanPrompt> roster = [] {
    std::vector<VortanPrompt> entries(3);
    entries[0].id = "a";
    entries[1].id = "b";
    entries[2].id = "c";
    entries[2].kind = PromptKind::Audio;
    return entries;
  }();
  return roster;
}

// Every operation allows the three envelope keys besides its own.
#define KEYS(...) "requestId", "authToken", "op", __VA_ARGS__

void Start(Request& r) {
  InstrumentId instrument = InstrumentId::Skiv;
  // The instrument is read first because it decides the allowed key set. When not strict, a failed
  // read goes on from the Skiv starting value.
  if (!r.Check(ReadInstrumentId(r.object(), "instrumentId", instrument, r.error()))) return;
  bool ok = true;
  switch (instrument) {
    case InstrumentId::Skiv:
      ok = r.Keys({KEYS("sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "prompt", "controls",
                        "mode", "transport")});
      break;
    case InstrumentId::Vortan:
      ok = r.Keys({KEYS("sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "promptRevision",
                        "blendRevision", "prompts", "weights", "controls", "transport")});
      break;
    case InstrumentId::Axo7:
      ok = r.Keys({KEYS("sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "promptRevision",
                        "blendRevision", "prompts", "weights", "controls", "mode", "mixMode", "transport")});
      break;
  }
  bool playing = false;
  bool solo = false;
  Axo7Mode mix = Axo7Mode::List;
  // A start must carry every controls key, hence true here.
  ok = ok && r.Id("sessionId") && r.Id("modelId") && r.Path("modelPath") && r.Path("resourcesPath") &&
       r.Check(ReadTransport(r.object(), "transport", playing, r.error())) && r.ControlsObject(true);
  if (!ok) return;
  // Skiv takes a text prompt of 0 to 4096 bytes and a mode, and has no revisions or roster.
  if (instrument == InstrumentId::Skiv) {
    (void)(r.String("prompt", 0, 4096) && r.Check(ReadMode(r.object(), "mode", solo, r.error())));
    return;
  }
  // Allowing no audio means a roster given at start may not hold audio prompts.
  if (!r.Revisions() || !r.Roster(instrument == InstrumentId::Axo7, false)) return;
  if (instrument == InstrumentId::Axo7) {
    (void)(r.Check(ReadMode(r.object(), "mode", solo, r.error())) &&
           r.Check(ReadAxo7Mode(r.object(), "mixMode", mix, r.error())));
  }
}

void Update(Request& r, bool axo7) {
  const json::Object& object = r.object();
  const bool hasValue = json::Find(object, "prompt") || json::Find(object, "controls") || json::Find(object, "mode") ||
                        json::Find(object, "mixMode");
  std::string ignored;
  // The message from KeysAreSubset is discarded into ignored and replaced by one combined message.
  // For example, {"sessionId":"s"} alone fails, because it has no value key.
  const bool shape = KeysAreSubset(object, {KEYS("sessionId", "prompt", "controls", "mode", "mixMode")}, ignored) &&
                     json::Find(object, "sessionId") && hasValue;
  if (!shape) {
    r.error() = "update requires sessionId and prompt, controls, mode, or mixMode";
    if (!r.Check(false)) return;
  }
  if (!r.Id("sessionId")) return;
  if (json::Find(object, "prompt") && !r.String("prompt", 0, 4096)) return;
  if (const json::Value* controls = json::Find(object, "controls")) {
    // An empty controls object gets its own message before the partial read with requireAllKeys
    // false.
    if (controls->IsObject() && controls->AsObject()->empty()) {
      r.error() = "controls must not be empty";
      if (!r.Check(false)) return;
    }
    if (!r.ControlsObject(false)) return;
  }
  bool solo = false;
  if (json::Find(object, "mode") && !r.Check(ReadMode(object, "mode", solo, r.error()))) return;
  Axo7Mode mix = Axo7Mode::List;
  // mixMode is read only for Axo7; for Vortan it passes the shape check and is never read.
  if (axo7 && json::Find(object, "mixMode")) (void)r.Check(ReadAxo7Mode(object, "mixMode", mix, r.error()));
}

void SetAudioPrompt(Request& r, bool axo7) {
  // Without promptId, the request names only a file and its identity. With promptId, it also
  // carries revisions and a roster that may hold audio prompts.
  if (!json::Find(r.object(), "promptId")) {
    (void)(r.Keys({KEYS("sessionId", "path", "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs",
                        "expectedCtimeNs")}) &&
           r.Id("sessionId") && r.Path("path") && r.Identity());
    return;
  }
  (void)(r.Keys({KEYS("sessionId", "promptId", "promptRevision", "blendRevision", "prompts", "weights", "path",
                      "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs", "expectedCtimeNs")}) &&
         r.Id("sessionId") && r.Path("path") && r.Identity() && r.Id("promptId") && r.Revisions() &&
         r.Roster(axo7, true));
}

void ClearAudioPrompt(Request& r, bool axo7) {
  // Audio is allowed in the roster only for Axo7, so a Vortan roster sent with a clear must hold
  // no audio prompts.
  if (!json::Find(r.object(), "promptId")) {
    (void)(r.Keys({KEYS("sessionId")}) && r.Id("sessionId"));
    return;
  }
  (void)(r.Keys({KEYS("sessionId", "promptId", "promptRevision", "blendRevision", "prompts", "weights")}) &&
         r.Id("sessionId") && r.Id("promptId") && r.Revisions() && r.Roster(axo7, axo7));
}

// The locals receive values that are thrown away; only the readers' success and messages matter.
void ReadOperation(Request& r, unsigned operation, bool axo7) {
  std::int32_t bankIndex = 0;
  std::uint64_t sequence = 0;
  NoteSet notes;
  bool playing = false;
  std::string source;
  switch (operation) {
    // Operation 0 carries only the envelope keys.
    case 0: (void)r.Keys({"requestId", "authToken", "op"}); break;
    case 1: Start(r); break;
    case 2: Update(r, axo7); break;
    case 3:
      (void)(r.Keys({KEYS("sessionId", "promptRevision", "blendRevision", "prompts", "weights")}) &&
             r.Id("sessionId") && r.Revisions() && r.Roster(axo7, true));
      break;
    case 4:
      (void)(r.Keys({KEYS("sessionId", "promptRevision", "blendRevision", "weights")}) && r.Id("sessionId") &&
             r.Revisions() && r.Weights(CurrentRoster()));
      break;
    case 5:
      (void)(r.Keys({KEYS("sessionId", "transport")}) && r.Id("sessionId") &&
             r.Check(ReadTransport(r.object(), "transport", playing, r.error())));
      break;
    case 6:
      (void)(r.Keys({KEYS("sessionId", "sequence", "notes")}) && r.Id("sessionId") &&
             r.Check(ReadSequence(r.object(), "sequence", sequence, r.error())) &&
             r.Check(ReadNotes(r.object(), "notes", notes, r.error())));
      break;
    case 7: {
      if (!r.Keys({KEYS("sessionId", "midiSourceId")}) || !r.Id("sessionId")) break;
      // An explicit null skips the reader, but a missing key still runs it, so the reader reports
      // the absence.
      const json::Value* id = json::Find(r.object(), "midiSourceId");
      if (id == nullptr || !id->IsNull()) (void)r.Check(ReadMidiSourceId(r.object(), source, r.error()));
      break;
    }
    case 8: SetAudioPrompt(r, axo7); break;
    case 9: ClearAudioPrompt(r, axo7); break;
    case 10:
      (void)(r.Keys({KEYS("sessionId", "bankIndex", "path")}) && r.Id("sessionId") &&
             r.Check(ReadInteger(r.object(), "bankIndex", 0, 2, bankIndex, r.error())) && r.Path("path"));
      break;
    case 11:
      (void)(r.Keys({KEYS("sessionId", "bankIndex", "path", "expectedDevice", "expectedInode", "expectedSize",
                          "expectedMtimeNs", "expectedCtimeNs")}) &&
             r.Id("sessionId") && r.Check(ReadInteger(r.object(), "bankIndex", 0, 2, bankIndex, r.error())) &&
             r.Path("path") && r.Identity());
      break;
    case 12:
      (void)(r.Keys({KEYS("sessionId", "path", "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs",
                          "expectedCtimeNs")}) &&
             r.Id("sessionId") && r.Path("path") && r.Identity());
      break;
    // Reached only by operation 13, since operations run from 0 to kOperations - 1.
    default: (void)(r.Keys({KEYS("sessionId")}) && r.Id("sessionId")); break;
  }
}

#undef KEYS

// The low six selector bits, 0 to 63, are taken modulo 14. For example, selector 0x4f gives 15 %
// 14 = 1, which is Start, with the Axo7 bit set.
constexpr unsigned kOperations = 14;

// The reply the dispatcher would write: the echoed id and the first failure.
void EncodeReply(const json::Object& object, const std::string& failure) {
  const json::Value* id = json::Find(object, "requestId");
  // The id is echoed only when it is a string; otherwise the reply carries an empty id.
  const std::string requestId = id != nullptr && id->IsString() ? *id->AsString() : std::string();
  const json::Object reply = failure.empty() ? Success(requestId, json::Object{{"status", "running"}})
                                             : Failure(requestId, "invalid_request", failure);
  const std::optional<std::string> line = EncodeObject(reply);
  // Every reply, success or failure, must encode to one newline-terminated line.
  if (!line || line->empty() || line->back() != '\n') std::abort();
}

// The line the peer's bytes frame, read from a socket as the accept loop does.
ReadResult ReadRequestLine(std::string_view bytes, std::string& line) {
  int fds[2];
  // A Unix stream socket pair stands in for the accepted connection: fds[1] is the peer's end and
  // fds[0] is the helper's end.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // Room for a line over the cap, so the writer never waits for the reader.
  const int buffer = 4 * kMaxLineBytes;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // The reader stops at the byte past the cap, so later bytes change nothing.
  WriteFully(fds[1], bytes.substr(0, kMaxLineBytes + 1));
  // Closing the writer lets ReadLine see the end of the stream after the bytes, instead of waiting
  // out its 5000 ms limit.
  close(fds[1]);
  const ReadResult result = ReadLine(fds[0], kMaxLineBytes, line, true, std::chrono::milliseconds(5000));
  close(fds[0]);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  // Bit 0x80 turns off strict reading, bit 0x40 picks the Axo7 roster readers, and the low six
  // bits choose the operation.
  const unsigned selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string line;
  // Only a completely framed line goes on to parsing.
  if (ReadRequestLine(bytes, line) != ReadResult::Line) return 0;
  std::string error;
  const std::optional<json::Object> object = ParseObject(line, error);
  if (!object) {
    // For a framed line, not being an object is the only refusal ParseObject may report; any other
    // message stops the run.
    if (error != "message must be a JSON object") std::abort();
    return 0;
  }
  Request request(*object, (selector & 0x80) == 0);
  // When strict, the operation readers run only if all three envelope fields pass. When not
  // strict, this is always true.
  const bool envelope = request.Id("requestId") && request.String("authToken", 1, 4096) && request.String("op", 1, 40);
  if (envelope) ReadOperation(request, (selector & 0x3f) % kOperations, (selector & 0x40) != 0);
  // The reply is encoded even when the envelope failed, using the first failure recorded.
  EncodeReply(*object, request.firstFailure());
  return 0;
}
