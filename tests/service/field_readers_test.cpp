/*
 * Exercises each field reader on small objects, mostly one-key objects built by WithValue. A
 * reader takes an object, a key and bounds where it has them, writes an out parameter and returns
 * false with a message on failure. The tables pin down what each reader accepts, the exact message
 * for each failure, and whether the out value survives a refusal. Key-set checks, ParseControls
 * over all eleven controls, ReadNotes into a NoteSet, and the canonical decimal string readers for
 * the MIDI source and the audio prompt identity follow the same pattern.
 */
#include "service/field_readers.h"

#include <gtest/gtest.h>

#include <string>

#include "json_fixture.h"

namespace {

using namespace std::string_literals;

// One reader call on {"<key>": <value>} (or {} when value is empty).
struct ReaderCase {
  std::string value;  // JSON text of the value; empty for an absent key
  bool ok;
  std::string message;
};

// The value text is spliced in unparsed, so "topK" with "50.0" becomes {"topK":50.0}. An empty
// value leaves the key out, which lets each table check how a reader treats a missing key.
corvane::json::Object WithValue(const std::string& key, const std::string& value) {
  return ObjectFrom(value.empty() ? "{}" : "{\"" + key + "\":" + value + "}");
}

TEST(ReadInteger, AcceptsIntegralNumbersInRangeOnly) {
  // An integral number written as 50.0 or 1e2 passes. A fraction, a value outside [1, 1024], or
  // one past int32 gets the range message. Anything that is not a number, including a missing key,
  // gets the type message.
  const ReaderCase cases[] = {
      {"1", true, ""},
      {"1024", true, ""},
      {"50.0", true, ""},
      {"1e2", true, ""},
      {"0", false, "topK is outside its allowed range"},
      {"1025", false, "topK is outside its allowed range"},
      {"50.5", false, "topK is outside its allowed range"},
      {"-0.5", false, "topK is outside its allowed range"},
      {"2147483648", false, "topK is outside its allowed range"},
      {"9223372036854775808", false, "topK is outside its allowed range"},
      {"true", false, "topK must be an integer"},
      {"\"50\"", false, "topK must be an integer"},
      {"null", false, "topK must be an integer"},
      {"[50]", false, "topK must be an integer"},
      {"", false, "topK must be an integer"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.value);
    // -7 lies outside [1, 1024], so a refused read that wrote to out would show. out is checked
    // only on failure.
    std::int32_t out = -7;
    std::string error;
    EXPECT_EQ(ReadInteger(WithValue("topK", c.value), "topK", 1, 1024, out, error), c.ok);
    EXPECT_EQ(error, c.message);
    if (!c.ok) {
      EXPECT_EQ(out, -7);
    }
  }
  std::int32_t out = 0;
  std::string error;
  // The whole int32 range is usable: with INT32_MIN as the lower bound, INT32_MIN reads back
  // unchanged.
  ASSERT_TRUE(ReadInteger(ObjectFrom(R"({"v":-2147483648})"), "v", INT32_MIN, INT32_MAX, out, error));
  EXPECT_EQ(out, INT32_MIN);
}

TEST(ReadDouble, AcceptsFiniteNumbersInRange) {
  // The bounds are inclusive and -0 counts as 0. 1e308 is finite but out of range, so it gets the
  // range message, not the type message.
  const ReaderCase cases[] = {
      {"0", true, ""},
      {"3", true, ""},
      {"1.1", true, ""},
      {"-0", true, ""},
      {"-0.01", false, "temperature is outside its allowed range"},
      {"3.01", false, "temperature is outside its allowed range"},
      {"1e308", false, "temperature is outside its allowed range"},
      {"false", false, "temperature must be a number"},
      {"\"1\"", false, "temperature must be a number"},
      {"null", false, "temperature must be a number"},
      {"{}", false, "temperature must be a number"},
      {"", false, "temperature must be a number"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.value);
    double out = -1;
    std::string error;
    EXPECT_EQ(ReadDouble(WithValue("temperature", c.value), "temperature", 0, 3, out, error), c.ok);
    EXPECT_EQ(error, c.message);
  }
}

TEST(ReadBoolean, AcceptsOnlyJsonBooleans) {
  // Only JSON true and false pass. Numbers, a quoted "true", null and a missing key all share one
  // message.
  const ReaderCase cases[] = {
      {"true", true, ""},
      {"false", true, ""},
      {"1", false, "muted must be a boolean"},
      {"0", false, "muted must be a boolean"},
      {"\"true\"", false, "muted must be a boolean"},
      {"null", false, "muted must be a boolean"},
      {"", false, "muted must be a boolean"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.value);
    bool out = false;
    std::string error;
    EXPECT_EQ(ReadBoolean(WithValue("muted", c.value), "muted", out, error), c.ok);
    EXPECT_EQ(error, c.message);
    if (c.ok) {
      // out must equal the literal read, so the true row and the false row prove both directions.
      EXPECT_EQ(out, c.value == "true");
    }
  }
}

struct SequenceCase {
  std::string value;
  std::optional<std::uint64_t> sequence;  // nothing: refused
};

TEST(ReadSequence, AcceptsSafeNonNegativeIntegersOnly) {
  // The limit is 2^53 - 1 = 9007199254740991. 9007199254740992 is the first value refused,
  // although a double holds it exactly. Negative zero and integral decimals such as 7.0 read as
  // integers.
  const SequenceCase cases[] = {
      {"0", 0u},
      {"-0", 0u},
      {"-0.0", 0u},
      {"7.0", 7u},
      {"1e15", 1000000000000000u},
      {"9007199254740991", 9007199254740991u},
      {"9007199254740992", std::nullopt},
      {"9007199254740993", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint64_t out = 42;
    std::string error;
    EXPECT_EQ(ReadSequence(WithValue("sequence", c.value), "sequence", out, error), c.sequence.has_value());
    if (c.sequence) {
      EXPECT_EQ(out, *c.sequence);
    } else {
      EXPECT_EQ(error, "sequence must be a non-negative safe integer");
      // Every refusal carries the same message and leaves out at 42.
      EXPECT_EQ(out, 42u);
    }
  }
}

TEST(ReadPositiveRevision, RefusesZeroWithTheRevisionMessage) {
  // The same safe-integer limit as ReadSequence, with zero also refused. The message is built from
  // the key passed in.
  const SequenceCase cases[] = {
      {"1", 1u},
      {"9007199254740991", 9007199254740991u},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"9007199254740992", std::nullopt},
      {"", std::nullopt},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint64_t out = 42;
    std::string error;
    EXPECT_EQ(ReadPositiveRevision(WithValue("promptRevision", c.value), "promptRevision", out, error),
              c.sequence.has_value());
    if (c.sequence) {
      EXPECT_EQ(out, *c.sequence);
    } else {
      EXPECT_EQ(error, "promptRevision must be a positive safe integer");
    }
  }
  std::uint64_t out = 42;
  std::string error;
  // A zero revision is refused yet still written, so out holds 0 afterwards rather than 42.
  EXPECT_FALSE(ReadPositiveRevision(ObjectFrom(R"({"blendRevision":0})"), "blendRevision", out, error));
  EXPECT_EQ(error, "blendRevision must be a positive safe integer");
  EXPECT_EQ(out, 0u);
}

TEST(ReadString, ChecksTypeAndByteLength) {
  const std::string twoByte = "\xC3\xA9";
  std::string hundred;
  // 100 copies of a two-byte sequence make exactly 200 bytes, the upper bound. One more copy makes
  // 202 bytes and fails, so the limit counts bytes, not characters.
  for (int i = 0; i < 100; ++i) hundred += twoByte;
  const ReaderCase cases[] = {
      {"\"s\"", true, ""},
      {"\"" + hundred + "\"", true, ""},
      {"\"" + hundred + twoByte + "\"", false, "sessionId has an invalid length"},
      {"\"\"", false, "sessionId has an invalid length"},
      {"\"\\u0000abc\"", false, "sessionId has an invalid length"},
      {"1", false, "sessionId must be a string"},
      {"true", false, "sessionId must be a string"},
      {"null", false, "sessionId must be a string"},
      {"[\"s\"]", false, "sessionId must be a string"},
      {"", false, "sessionId must be a string"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out = "untouched";
    std::string error;
    EXPECT_EQ(ReadString(WithValue("sessionId", c.value), "sessionId", out, 1, 200, error), c.ok);
    EXPECT_EQ(error, c.message);
    // out is checked only on type failures. A length failure may write it, as the next test shows.
    if (c.message.ends_with("must be a string")) {
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(ReadString, KeepsTheBytesBeforeAnEmbeddedNul) {
  std::string out;
  std::string error;
  // With a minimum of 0, the string cut at the NUL is short enough to pass, and out holds only the
  // bytes before it.
  ASSERT_TRUE(ReadString(ObjectFrom(R"({"k":"ab\u0000cd"})"), "k", out, 0, 10, error));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(ReadString(ObjectFrom(R"({"k":"abcdefghijk"})"), "k", out, 0, 10, error));
  EXPECT_EQ(out, "abcdefghijk");  // a length failure keeps the converted string
}

struct WordCase {
  std::string value;
  bool ok;
};

TEST(EnumerationReaders, AcceptExactWordsAndGiveOneMessageForEverythingElse) {
  // Capitalised, padded, empty and non-string values all get the one instrumentId message.
  const WordCase instrumentCases[] = {
      {"\"skiv\"", true}, {"\"vortan\"", true}, {"\"axo7\"", true}, {"\"other\"", false}, {"\"Skiv\"", false},
      {"3", false},       {"\"\"", false},      {"", false},        {"null", false},      {"\"skiv \"", false},
  };
  for (const WordCase& c : instrumentCases) {
    SCOPED_TRACE(c.value);
    InstrumentId out = InstrumentId::Vortan;
    std::string error;
    EXPECT_EQ(ReadInstrumentId(WithValue("instrumentId", c.value), "instrumentId", out, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, "instrumentId must be skiv, vortan, or axo7");
    }
  }

  // transport maps playing to true and paused to false. mode maps solo to true and skiv to false.
  // mixMode maps to the Axo7Mode enum.
  InstrumentId instrument = InstrumentId::Skiv;
  bool flag = false;
  Axo7Mode mode = Axo7Mode::List;
  std::string error;
  EXPECT_TRUE(ReadInstrumentId(ObjectFrom(R"({"i":"axo7"})"), "i", instrument, error));
  EXPECT_EQ(instrument, InstrumentId::Axo7);
  EXPECT_TRUE(ReadTransport(ObjectFrom(R"({"transport":"playing"})"), "transport", flag, error));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(ReadTransport(ObjectFrom(R"({"transport":"paused"})"), "transport", flag, error));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(ReadMode(ObjectFrom(R"({"mode":"solo"})"), "mode", flag, error));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(ReadMode(ObjectFrom(R"({"mode":"skiv"})"), "mode", flag, error));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(ReadAxo7Mode(ObjectFrom(R"({"mixMode":"surface"})"), "mixMode", mode, error));
  EXPECT_EQ(mode, Axo7Mode::Surface);

  // A non-string value gets the same message as a wrong word. Each message lists the words that
  // are accepted.
  EXPECT_FALSE(ReadTransport(ObjectFrom(R"({"transport":1})"), "transport", flag, error));
  EXPECT_EQ(error, "transport must be playing or paused");
  EXPECT_FALSE(ReadMode(ObjectFrom(R"({"mode":"Solo"})"), "mode", flag, error));
  EXPECT_EQ(error, "mode must be skiv or solo");
  EXPECT_FALSE(ReadAxo7Mode(ObjectFrom(R"({"mixMode":"solo"})"), "mixMode", mode, error));
  EXPECT_EQ(error, "mixMode must be list or surface");
  // The refused mixMode leaves mode at the Surface written by the earlier successful read.
  EXPECT_EQ(mode, Axo7Mode::Surface);
}

TEST(KeySetChecks, ExactKeysAndSubsetsIgnoreOrder) {
  std::string error;
  EXPECT_TRUE(ExactKeys(ObjectFrom(R"({"b":1,"a":2})"), {"a", "b"}, error));
  EXPECT_FALSE(ExactKeys(ObjectFrom(R"({"a":1})"), {"a", "b"}, error));
  EXPECT_EQ(error, "object has missing or unknown fields");
  error.clear();
  EXPECT_FALSE(ExactKeys(ObjectFrom(R"({"a":1,"b":2,"c":3})"), {"a", "b"}, error));
  EXPECT_EQ(error, "object has missing or unknown fields");
  // A repeated key does not break ExactKeys: {"a":1,"a":2} passes for the set {"a"}.
  EXPECT_TRUE(ExactKeys(ObjectFrom(R"({"a":1,"a":2})"), {"a"}, error));
  EXPECT_TRUE(ExactKeys(ObjectFrom("{}"), {}, error));

  error.clear();
  // KeysAreSubset allows missing keys and a null value, since it looks only at key names here. Its
  // message for an extra key differs from the one ExactKeys gives.
  EXPECT_TRUE(KeysAreSubset(ObjectFrom("{}"), {"a"}, error));
  EXPECT_TRUE(KeysAreSubset(ObjectFrom(R"({"a":null})"), {"a", "b"}, error));
  EXPECT_FALSE(KeysAreSubset(ObjectFrom(R"({"a":1,"z":1})"), {"a", "b"}, error));
  EXPECT_EQ(error, "object has an unknown field");
}

// Every control is set, each to a value that differs from the default where these tests show one,
// so a control that was not read would be caught.
constexpr const char* kAllControls =
    R"({"temperature":0.5,"topK":1024,"cfgVesmer":0,"cfgNotes":5,"cfgDrums":3.5,"drumless":true,)"
    R"("autoStrumEnabled":false,"volumeDb":-60,"muted":true,"midiGateEnabled":true,"bufferFrames":8192})";

TEST(ParseControls, ReadsAllElevenControlsWhenAllAreRequired) {
  Controls controls;
  std::string error;
  // requireAll set to true demands exactly the eleven control keys.
  ASSERT_TRUE(ParseControls(ObjectFrom(kAllControls), true, controls, error)) << error;
  EXPECT_EQ(controls.temperature, 0.5);
  EXPECT_EQ(controls.topK, 1024);
  EXPECT_EQ(controls.cfgVesmer, 0.0);
  EXPECT_EQ(controls.cfgNotes, 5.0);
  EXPECT_EQ(controls.cfgDrums, 3.5);
  EXPECT_TRUE(controls.drumless);
  EXPECT_FALSE(controls.autoStrumEnabled);
  EXPECT_EQ(controls.volumeDb, -60.0);
  EXPECT_TRUE(controls.muted);
  EXPECT_TRUE(controls.midiGateEnabled);
  EXPECT_EQ(controls.bufferFrames, 8192);
}

TEST(ParseControls, PartialObjectsChangeOnlyTheirKeys) {
  Controls controls;
  std::string error;
  // An empty partial object changes nothing, so a default Controls shows its own values:
  // temperature 1.1 and bufferFrames 4096.
  ASSERT_TRUE(ParseControls(ObjectFrom("{}"), false, controls, error));
  EXPECT_EQ(controls.temperature, 1.1);
  EXPECT_EQ(controls.bufferFrames, 4096);
  // Only muted and topK change. cfgNotes and autoStrumEnabled keep their defaults from the first
  // call.
  ASSERT_TRUE(ParseControls(ObjectFrom(R"({"muted":true,"topK":7})"), false, controls, error));
  EXPECT_TRUE(controls.muted);
  EXPECT_EQ(controls.topK, 7);
  EXPECT_EQ(controls.cfgNotes, 2.4);
  EXPECT_TRUE(controls.autoStrumEnabled);
}

struct ControlsCase {
  std::string object;
  bool requireAll;
  std::string message;
};

TEST(ParseControls, ReportsTheFirstFailureInControlOrder) {
  std::string allButOne = kAllControls;
  // Removes the 13 characters of "\"muted\":true,", so exactly one key is missing.
  allButOne.replace(allButOne.find("\"muted\":true,"), 13, "");
  std::string oneExtra = kAllControls;
  // Inserts an unknown key right after the opening brace, so it becomes a twelfth key.
  oneExtra.insert(1, "\"tempo\":1,");
  // The key-set check comes first. It gives the exact-keys message under requireAll and the subset
  // message otherwise. Values are then read in a fixed control order: in {"muted":1,"topK":0},
  // topK is reported, and temperature is reported before bufferFrames. bufferFrames refuses
  // anything other than its three sizes with one message, whatever the type.
  const ControlsCase cases[] = {
      {allButOne, true, "object has missing or unknown fields"},
      {oneExtra, true, "object has missing or unknown fields"},
      {R"({"tempo":1})", false, "object has an unknown field"},
      {R"({"bufferFrames":1024,"temperature":9})", false, "temperature is outside its allowed range"},
      {R"({"muted":1,"topK":0})", false, "topK is outside its allowed range"},
      {R"({"topK":null})", false, "topK must be an integer"},
      {R"({"volumeDb":0.5})", false, "volumeDb is outside its allowed range"},
      {R"({"cfgDrums":5.0001})", false, "cfgDrums is outside its allowed range"},
      {R"({"autoStrumEnabled":"yes"})", false, "autoStrumEnabled must be a boolean"},
      {R"({"bufferFrames":1024})", false, "bufferFrames must be 2048, 4096, or 8192"},
      {R"({"bufferFrames":3000})", false, "bufferFrames must be 2048, 4096, or 8192"},
      {R"({"bufferFrames":"4096"})", false, "bufferFrames must be 2048, 4096, or 8192"},
      {R"({"bufferFrames":4096.5})", false, "bufferFrames must be 2048, 4096, or 8192"},
      {R"({"bufferFrames":null})", false, "bufferFrames must be 2048, 4096, or 8192"},
      {R"({"bufferFrames":16384})", false, "bufferFrames must be 2048, 4096, or 8192"},
  };
  for (const ControlsCase& c : cases) {
    SCOPED_TRACE(c.object);
    Controls controls;
    std::string error;
    EXPECT_FALSE(ParseControls(ObjectFrom(c.object), c.requireAll, controls, error));
    EXPECT_EQ(error, c.message);
  }

  // Fields before the failing key are already updated.
  Controls controls;
  std::string error;
  // bufferFrames fails after temperature and muted have been read. Those two keep their new
  // values, and bufferFrames keeps 4096.
  EXPECT_FALSE(
      ParseControls(ObjectFrom(R"({"temperature":2,"muted":true,"bufferFrames":3000})"), false, controls, error));
  EXPECT_EQ(controls.temperature, 2.0);
  EXPECT_TRUE(controls.muted);
  EXPECT_EQ(controls.bufferFrames, 4096);
}

struct NotesCase {
  std::string value;
  std::string message;             // empty: accepted
  std::vector<std::size_t> notes;  // the set afterwards
};

TEST(ReadNotes, ReadsDistinctIntegralNotesAndKeepsThoseBeforeAFailure) {
  std::string all = "[";
  // all is "[0,1,...,127]", every MIDI note exactly once. every is the matching set.
  for (int i = 0; i < 128; ++i) all += std::to_string(i) + (i < 127 ? "," : "]");
  std::vector<std::size_t> every;
  for (std::size_t i = 0; i < 128; ++i) every.push_back(i);
  // Preset note 99 shows whether the set was touched. A non-array value, or 129 entries that fail
  // on count before any duplicate is seen, leave 99 in place. Any other array clears the set first
  // and keeps the notes read before a failure, so [1,60.5] leaves {1} and [60,60] leaves {60}.
  const NotesCase cases[] = {
      {"[0,60,127]", "", {0, 60, 127}},
      {"[]", "", {}},
      {"[60.0,-0]", "", {0, 60}},
      {all, "", every},
      {"[" + all.substr(1, all.size() - 2) + ",1]", "notes contains too many notes", {99}},
      {"[60,60]", "notes must not contain duplicate notes", {60}},
      {"[1,60.5]", "notes contains an invalid MIDI note", {1}},
      {"[128]", "notes contains an invalid MIDI note", {}},
      {"[-1]", "notes contains an invalid MIDI note", {}},
      {"[true]", "notes must contain integer MIDI notes", {}},
      {"[2,\"3\"]", "notes must contain integer MIDI notes", {2}},
      {"[null]", "notes must contain integer MIDI notes", {}},
      {"60", "notes must be an array", {99}},
      {"{}", "notes must be an array", {99}},
      {"", "notes must be an array", {99}},
  };
  for (const NotesCase& c : cases) {
    SCOPED_TRACE(c.value);
    NoteSet notes;
    notes.set(99);
    std::string error;
    EXPECT_EQ(ReadNotes(WithValue("notes", c.value), "notes", notes, error), c.message.empty());
    EXPECT_EQ(error, c.message);
    NoteSet expected;
    for (const std::size_t n : c.notes) expected.set(n);
    // The whole set is compared, so a stray or missing note fails the row.
    EXPECT_EQ(notes, expected);
  }
}

struct IdCase {
  std::string value;
  bool ok;
};

TEST(ReadMidiSourceId, AcceptsOnlyCanonicalNonZeroSigned32BitDecimals) {
  // The canonical rule of ParseCanonicalMidiSourceId applied to a JSON string value. A bare
  // number, null and a missing key are refused too.
  const IdCase cases[] = {
      {"\"1\"", true},
      {"\"2147483647\"", true},
      {"\"-2147483648\"", true},
      {"\"-202\"", true},
      {"\"0\"", false},
      {"\"-0\"", false},
      {"\"01\"", false},
      {"\"+1\"", false},
      {"\"2147483648\"", false},
      {"\"-2147483649\"", false},
      {"\"1 \"", false},
      {"\" 1\"", false},
      {"\"-\"", false},
      {"\"\"", false},
      {"\"99999999999\"", false},
      {"\"-02\"", false},
      {"5", false},
      {"null", false},
      {"", false},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out = "kept";
    std::string error;
    EXPECT_EQ(ReadMidiSourceId(WithValue("midiSourceId", c.value), out, error), c.ok);
    if (c.ok) {
      // Re-quoting out gives back the JSON text, so the id is kept exactly as written.
      EXPECT_EQ("\"" + out + "\"", c.value);
    } else {
      EXPECT_EQ(error, "midiSourceId must be a canonical nonzero signed 32-bit decimal string");
      EXPECT_EQ(out, "kept");
    }
  }
}

TEST(ReadAudioPromptIdentity, ReadsFiveCanonicalDecimalsInOrder) {
  AudioPromptIdentity identity;
  std::string error;
  // device accepts UINT64_MAX and ctime accepts 0, so each field takes the full unsigned 64-bit
  // range.
  ASSERT_TRUE(ReadAudioPromptIdentity(
      ObjectFrom(R"({"expectedDevice":"18446744073709551615","expectedInode":"12","expectedSize":"1",)"
                 R"("expectedMtimeNs":"1700000000123456789","expectedCtimeNs":"0"})"),
      identity, error));
  EXPECT_EQ(identity.device, UINT64_MAX);
  EXPECT_EQ(identity.inode, 12u);
  EXPECT_EQ(identity.size, 1u);
  EXPECT_EQ(identity.mtimeNs, 1700000000123456789u);
  EXPECT_EQ(identity.ctimeNs, 0u);

  // Each row is valid up to one key, and the message names that key. It may be missing, as
  // expectedDevice is in the first row, quoted-less, out of range, or padded with leading zeros
  // like "000000000000000000005", whose value would fit.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"expectedInode":"x","expectedSize":"x"})", "expectedDevice must be a canonical unsigned decimal string"},
      {R"({"expectedDevice":"1","expectedSize":"01"})", "expectedInode must be a canonical unsigned decimal string"},
      {R"({"expectedDevice":"1","expectedInode":"2","expectedSize":3})",
       "expectedSize must be a canonical unsigned decimal string"},
      {R"({"expectedDevice":"1","expectedInode":"2","expectedSize":"3","expectedMtimeNs":"18446744073709551616"})",
       "expectedMtimeNs must be a canonical unsigned decimal string"},
      {R"({"expectedDevice":"1","expectedInode":"2","expectedSize":"3","expectedMtimeNs":"4",)"
       R"("expectedCtimeNs":"000000000000000000005"})",
       "expectedCtimeNs must be a canonical unsigned decimal string"},
  };
  for (const auto& [object, message] : failures) {
    AudioPromptIdentity untouched{9, 9, 9, 9, 9};
    EXPECT_FALSE(ReadAudioPromptIdentity(ObjectFrom(object), untouched, error));
    EXPECT_EQ(error, message);
    // In the last three rows, device and inode are valid yet both stay 9, so nothing is written
    // unless all five fields parse.
    EXPECT_EQ(untouched.device, 9u);
    EXPECT_EQ(untouched.inode, 9u);
  }
}

}  // namespace
