// docs/protocol.md against the helper: its key tables, ranges and error
// codes are what the readers and the session accept and send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/bootstrap.h"
#include "service/capabilities.h"
#include "service/field_readers.h"
#include "service/pid_file.h"
#include "tests/service/dispatcher_fixture.h"
#include "tests/support/checkout_files.h"
#include "tests/support/reference_tables.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::CodeSpans;
using corvane::testing::FirstColumn;
using corvane::testing::ReferenceDocument;
using corvane::testing::TableAfter;

// The key-set check's message. Tests compare against it to tell a key-set refusal from any other
// failure a request may draw.
constexpr char kKeySetMessage[] = "object has missing or unknown fields";

// Read once on first use and shared by every test after that.
const std::string& Protocol() {
  static const std::string document = ReferenceDocument("protocol.md");
  return document;
}

// The first column of the table under `heading`; fails the test when the
// document has no such table.
std::vector<std::string> Keys(const std::string& heading) {
  const std::vector<std::string> keys = FirstColumn(TableAfter(Protocol(), heading));
  EXPECT_FALSE(keys.empty()) << "docs/protocol.md has no table under \"" << heading << "\"";
  return keys;
}

// Keys only, for comparing with a table's first column.
std::set<std::string> KeySet(const json::Object& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object) keys.insert(key);
  return keys;
}

// The string literals of C++ or JSON text, with the text before each.
struct Literal {
  std::size_t at;  // of the opening quote
  std::string text;
};

// Scans from each quote to the next unescaped quote. A backslash skips the character after it, so
// escapes stay undecoded in text. A quote still open at a newline yields nothing, and the scan
// resumes at the next quote after that newline. One still open at the end stops the scan. For
// example, a "x\"y" b yields one literal, x\"y.
std::vector<Literal> Literals(const std::string& text) {
  std::vector<Literal> literals;
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"' && text[close] != '\n') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) break;
    if (text[close] == '"') literals.push_back({open, text.substr(open + 1, close - open - 1)});
    open = text.find('"', close + 1);
  }
  return literals;
}

// True only for lowercase letters joined by single underscores, with at least one underscore.
// unknown_operation passes, while stop, _a, a_, a__b and a1_b do not.
bool IsSnakeCase(const std::string& word) {
  bool underscore = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const bool letter = word[i] >= 'a' && word[i] <= 'z';
    const bool joint = word[i] == '_' && i > 0 && i + 1 < word.size() && word[i - 1] != '_';
    if (!letter && !joint) return false;
    underscore = underscore || joint;
  }
  return underscore;
}

// A literal that is the second argument of a Failure(...) call: the code of
// a failure envelope built in place.
bool IsInPlaceCode(const std::string& text, std::size_t at) {
  const std::size_t call = text.rfind("Failure(", at);
  if (call == std::string::npos) return false;
  // The search starts after the 8 characters of "Failure(" and stops at the first parenthesis or
  // comma. So only a literal right after a first argument free of parentheses counts: Failure(id,
  // "bad_input") matches, Failure(Make(x), "c") does not.
  const std::size_t comma = text.find_first_of("(),", call + 8);
  return comma < at && text[comma] == ',' && text.find_first_not_of(" \n", comma + 1) == at;
}

// An empty object is returned for a response without an error object, such as a successful one.
// MessageOf likewise gives "" when no message string is present.
json::Object ErrorOf(const std::string& response) {
  const json::Object object = ObjectFrom(response);
  const json::Value* error = json::Find(object, "error");
  return error != nullptr && error->IsObject() ? *error->AsObject() : json::Object{};
}

std::string MessageOf(const std::string& response) {
  const json::Object error = ErrorOf(response);
  const json::Value* message = json::Find(error, "message");
  return message != nullptr && message->IsString() ? *message->AsString() : "";
}

// One key table of an operation: the values that pick it (every other key
// is sent as null, which the key-set check does not look at).
struct KeyTable {
  std::string heading;
  std::string op;
  json::Object picks;
};

class ProtocolReference : public Dispatcher {
 protected:
  // requestId, authToken and op are assigned over whatever fields holds, so callers cannot
  // override them. The shutdown flag is cleared for each request so that one shutdown does not
  // carry into the next. An encoding failure yields "", which ObjectFrom then reports as a
  // failure.
  std::string Send(const std::string& op, const json::Object& fields) {
    json::Object request = fields;
    request.insert_or_assign("requestId", json::Value("r"));
    request.insert_or_assign("authToken", json::Value(kDispatcherToken));
    request.insert_or_assign("op", json::Value(op));
    shutdownRequested_ = false;
    return EncodeObject(HandleRequest(request, bootstrap_, session_, shutdownRequested_)).value_or("");
  }
};

// For each table, the full documented key set must pass the key-set check, dropping any one key
// other than a pick must fail it, and one extra key must fail it. Pick keys are never dropped,
// since their values select which table applies.
TEST_F(ProtocolReference, EachOperationTakesExactlyTheKeysOfItsTable) {
  const std::vector<KeyTable> tables = {
      {"start with instrumentId \"skiv\"", "start", {{"instrumentId", "skiv"}}},
      {"start with instrumentId \"vortan\"", "start", {{"instrumentId", "vortan"}}},
      {"start with instrumentId \"axo7\"", "start", {{"instrumentId", "axo7"}}},
      {"set_prompts", "set_prompts", {}},
      {"set_blend_weights", "set_blend_weights", {}},
      {"set_transport", "set_transport", {}},
      {"set_notes", "set_notes", {}},
      {"set_midi_source", "set_midi_source", {}},
      {"set_audio_prompt without promptId", "set_audio_prompt", {}},
      {"set_audio_prompt with promptId", "set_audio_prompt", {}},
      {"clear_audio_prompt without promptId", "clear_audio_prompt", {}},
      {"clear_audio_prompt with promptId", "clear_audio_prompt", {}},
      {"save_bank", "save_bank", {}},
      {"load_bank", "load_bank", {}},
      {"factory_reset", "factory_reset", {}},
      {"prefill", "prefill", {}},
      {"reset", "reset", {}},
      {"stop", "stop", {}},
  };
  for (const KeyTable& table : tables) {
    SCOPED_TRACE(table.heading);
    json::Object fields;
    for (const std::string& key : Keys(table.heading)) {
      const auto pick = table.picks.find(key);
      // Keys that do not pick the table are sent as null.
      fields.emplace(key, pick != table.picks.end() ? pick->second : json::Value());
    }
    EXPECT_NE(MessageOf(Send(table.op, fields)), kKeySetMessage) << "the documented keys are refused";
    for (const auto& [key, value] : fields) {
      if (table.picks.contains(key)) continue;
      json::Object fewer = fields;
      fewer.erase(key);
      EXPECT_EQ(MessageOf(Send(table.op, fewer)), kKeySetMessage) << "accepted without " << key;
    }
    json::Object more = fields;
    more.emplace("undocumented", json::Value());
    EXPECT_EQ(MessageOf(Send(table.op, more)), kKeySetMessage) << "accepted a key the table lacks";
  }

  // These operations take no keys beyond the envelope. An empty set returns a result, and even
  // sessionId draws the key-set message.
  for (const std::string op : {"handshake", "status", "shutdown"}) {
    EXPECT_TRUE(json::Find(ObjectFrom(Send(op, {})), "result") != nullptr) << op;
    EXPECT_EQ(MessageOf(Send(op, {{"sessionId", "s"}})), kKeySetMessage) << op;
  }
}

TEST_F(ProtocolReference, UpdateTakesAnySubsetOfItsTableWithSessionId) {
  constexpr char kUpdateMessage[] = "update requires sessionId and prompt, controls, mode, or mixMode";
  const std::vector<std::string> keys = Keys("update");
  ASSERT_NE(std::find(keys.begin(), keys.end(), "sessionId"), keys.end());
  // sessionId plus any single table key gets past the update check, while the same key without
  // sessionId draws the update message.
  for (const std::string& key : keys) {
    if (key == "sessionId") continue;
    EXPECT_NE(MessageOf(Send("update", {{"sessionId", "s"}, {key, json::Value()}})), kUpdateMessage) << key;
    EXPECT_EQ(MessageOf(Send("update", {{key, json::Value()}})), kUpdateMessage) << key << " without sessionId";
  }
  // transport beside sessionId and prompt still draws the update message.
  EXPECT_EQ(MessageOf(Send("update", {{"sessionId", "s"}, {"prompt", ""}, {"transport", "paused"}})), kUpdateMessage);
}

TEST_F(ProtocolReference, EveryDocumentedOperationIsServed) {
  const std::vector<std::string> ops = Keys("Operations");
  // Pinning the count catches rows dropped from the table. Each listed operation may fail for
  // other reasons, but never as unknown_operation.
  EXPECT_EQ(ops.size(), 18u);
  for (const std::string& op : ops) {
    const json::Object error = ErrorOf(Send(op, {}));
    const json::Value* code = json::Find(error, "code");
    EXPECT_FALSE(code != nullptr && code->IsString() && *code->AsString() == "unknown_operation") << op;
  }
}

TEST_F(ProtocolReference, HandshakeHoldsItsDocumentedKeysAndCapabilities) {
  const json::Object response = ObjectFrom(Send("handshake", {}));
  const json::Value* result = json::Find(response, "result");
  ASSERT_TRUE(result != nullptr && result->IsObject());
  const std::vector<std::string> keys = Keys("handshake");
  // The result's keys must equal the handshake table's first column exactly, no more and no fewer.
  EXPECT_EQ(KeySet(*result->AsObject()), std::set<std::string>(keys.begin(), keys.end()));

  std::vector<std::string> documented;
  for (const corvane::testing::TableRow& row : TableAfter(Protocol(), "handshake")) {
    // The capabilities row's third column lists them as code spans that keep their quotes, so the
    // served names are quoted before the ordered comparison.
    if (!row.empty() && CodeSpans(row[0]) == std::vector<std::string>{"capabilities"} && row.size() > 2) {
      for (const std::string& span : CodeSpans(row[2])) documented.push_back(span);
    }
  }
  std::vector<std::string> served;
  for (const json::Value& capability : HelperCapabilities()) served.push_back("\"" + *capability.AsString() + "\"");
  EXPECT_EQ(documented, served);
}

// Every documented key with a value that passes, in a private directory.
json::Object ValidBootstrapObject(const std::vector<std::string>& keys, const fs::path& dir) {
  // Each value is built to pass validation: the parent's real pid, the helper's own versions and
  // paths in dir. A documented key missing from this map fails the test instead of being left out
  // silently.
  const std::map<std::string, json::Value> values = {
      {"authToken", json::Value(std::string(32, 't'))},
      {"instanceId", json::Value("app-1")},
      {"parentPid", json::Value(static_cast<std::int64_t>(getppid()))},
      {"appVersion", json::Value(kHelperVersion)},
      {"protocolVersion", json::Value(kProtocolVersion)},
      {"socketPath", json::Value((dir / "helper.sock").string())},
      {"pidPath", json::Value((dir / "helper.pid").string())},
      {"modelsRoot", json::Value(dir.string())},
  };
  json::Object object;
  for (const std::string& key : keys) {
    const auto value = values.find(key);
    if (value == values.end()) {
      ADD_FAILURE() << "no test value for the documented bootstrap key " << key;
      continue;
    }
    object.emplace(key, value->second);
  }
  return object;
}

TEST(ProtocolReferenceFiles, TheBootstrapTakesExactlyItsDocumentedKeys) {
  corvane::testing::ScopedTempDir dir;
  const std::vector<std::string> keys = Keys("Bootstrap line");
  const json::Object object = ValidBootstrapObject(keys, dir.path());
  Bootstrap bootstrap;
  // Every key is required: dropping any one must fail, and so must one extra key.
  EXPECT_TRUE(ValidateBootstrap(object, bootstrap)) << "the documented keys are refused";
  for (const std::string& key : keys) {
    json::Object fewer = object;
    fewer.erase(key);
    EXPECT_FALSE(ValidateBootstrap(fewer, bootstrap)) << "accepted without " << key;
  }
  json::Object more = object;
  more.emplace("undocumented", json::Value("x"));
  EXPECT_FALSE(ValidateBootstrap(more, bootstrap));
}

TEST(ProtocolReferenceFiles, ThePidFileHoldsItsDocumentedKeysInOrder) {
  corvane::testing::ScopedTempDir dir;
  Bootstrap bootstrap;
  bootstrap.instanceId = "app-1";
  bootstrap.parentPid = 4242;
  bootstrap.pidPath = dir.file("helper.pid");
  ASSERT_TRUE(WritePidFile(bootstrap, 4300));
  std::ifstream file(bootstrap.pidPath);
  std::string line;
  std::getline(file, line);
  std::vector<std::string> written;
  for (const Literal& literal : Literals(line)) {
    // after indexes the character just past the closing quote. In {"pid":4300} the literal pid
    // opens at 1, so after is 1 + 3 + 2 = 6, the colon. Literals followed by a colon are keys, and
    // string values are skipped.
    const std::size_t after = literal.at + literal.text.size() + 2;
    if (after < line.size() && line[after] == ':') written.push_back(literal.text);
  }
  // Compared as vectors, so the written order must match the table's row order.
  EXPECT_EQ(written, Keys("Pid file"));
}

// A control's value for a range bound, or just beyond it.
json::Object Control(const std::string& key, const json::Value& value) { return {{key, value}}; }

TEST(ProtocolReferenceControls, EachControlTakesExactlyItsDocumentedRange) {
  const std::vector<corvane::testing::TableRow> rows = TableAfter(Protocol(), "Controls");
  // Eleven rows, one per control.
  ASSERT_EQ(rows.size(), 11u);
  json::Object all;
  std::string error;
  for (const corvane::testing::TableRow& row : rows) {
    ASSERT_GE(row.size(), 3u);
    // The key is the first code span of the first column.
    const std::string key = CodeSpans(row[0]).at(0);
    const std::string& type = row[1];
    const std::string& range = row[2];
    SCOPED_TRACE(key + ": " + range);
    Controls controls;
    const std::vector<std::string> words = CodeSpans(range);
    const std::size_t to = range.find(" to ");
    if (type == "boolean") {
      EXPECT_TRUE(ParseControls(Control(key, json::Value(true)), false, controls, error));
      EXPECT_FALSE(ParseControls(Control(key, json::Value(1)), false, controls, error));
      // all collects one accepted value per row.
      all.emplace(key, json::Value(false));
    } else if (!words.empty()) {  // a list of values
      for (const std::string& word : words) {
        EXPECT_TRUE(ParseControls(Control(key, json::Value(std::stoi(word))), false, controls, error)) << word;
      }
      EXPECT_FALSE(ParseControls(Control(key, json::Value(std::stoi(words[0]) + 1)), false, controls, error));
      all.emplace(key, json::Value(std::stoi(words[0])));
    } else if (to != std::string::npos) {
      const double low = std::stod(range.substr(0, to));
      const double high = std::stod(range.substr(to + 4));
      // Values are probed one step beyond each bound. For a non-integer row 0 to 1, 0 and 1 pass
      // while -0.001 and 1.001 fail. Integer rows use a step of 1 and also refuse a fractional
      // value.
      const double step = type == "integer" ? 1 : 0.001;
      EXPECT_TRUE(ParseControls(Control(key, json::Value(low)), false, controls, error)) << error;
      EXPECT_TRUE(ParseControls(Control(key, json::Value(high)), false, controls, error)) << error;
      EXPECT_FALSE(ParseControls(Control(key, json::Value(low - step)), false, controls, error));
      EXPECT_FALSE(ParseControls(Control(key, json::Value(high + step)), false, controls, error));
      if (type == "integer") {
        EXPECT_FALSE(ParseControls(Control(key, json::Value(low + 0.5)), false, controls, error));
      }
      all.emplace(key, json::Value(low));
    } else {
      ADD_FAILURE() << "a range this test cannot read";
    }
  }
  Controls controls;
  // all holds one valid value for each documented control. Parsed with the second argument true,
  // it must pass, or the table does not cover the whole set ParseControls expects.
  EXPECT_TRUE(ParseControls(all, true, controls, error)) << "the documented controls are not the whole set: " << error;
}

// The text of every helper source of the session and the service (the
// built-in self-test only checks codes others send).
std::string HelperSources() {
  std::string text;
  for (const std::string folder : {"session", "service"}) {
    // Only the top level of each folder is read. Files named protocol_test* are skipped, and all
    // the text is joined into one string.
    for (const fs::directory_entry& entry : fs::directory_iterator(corvane::testing::CheckoutFolder(folder))) {
      const std::string name = entry.path().filename().string();
      const std::string extension = entry.path().extension().string();
      if ((extension != ".cpp" && extension != ".h") || name.starts_with("protocol_test")) continue;
      std::ifstream file(entry.path());
      std::ostringstream content;
      content << file.rdbuf();
      text += content.str();
    }
  }
  return text;
}

// The wire's snake_case words are error codes and operation names; a failure
// envelope built in place names its code as the second argument.
TEST(ProtocolReferenceCodes, TheErrorCodesAreTheOnesTheHelperSends) {
  const std::string sources = HelperSources();
  std::set<std::string> sent;
  for (const Literal& literal : Literals(sources)) {
    // A literal counts as a sent code when it is snake_case or the code argument of a Failure call
    // built in place.
    if (IsSnakeCase(literal.text) || IsInPlaceCode(sources, literal.at)) sent.insert(literal.text);
  }
  // Operation names are snake_case too, so the documented ones are removed before comparing.
  for (const std::string& op : Keys("Operations")) sent.erase(op);

  const std::vector<std::string> codes = Keys("Error codes");
  // The set comparison checks both directions: every documented code appears in the sources, and
  // every collected word is documented. The count of 35 catches rows lost from both sides at once.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), sent);
  EXPECT_EQ(codes.size(), 35u);
}

}  // namespace
