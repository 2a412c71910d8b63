/*
 * Validates fields of a parsed JSON object one key at a time. Each reader looks up the key, checks
 * its JSON type and range, and stores the converted value only on success. On failure each reader
 * returns false and sets error to the key followed by a fixed suffix through Fail. The composite
 * readers (the word readers, ParseControls, ReadMidiSourceId) replace any message an inner reader
 * set with their own. Key-set checks are kept apart from value reads, so ParseControls runs the
 * key check first and then reads each present key in a fixed order.
 */
#include "service/field_readers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/core/strings.h"
#include "service/decimal_parsers.h"

namespace json = corvane::json;

namespace {

// ReadSequence refuses anything above this, so 9007199254740991 passes and 9007199254740992 fails.
constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1
// ReadNotes refuses a longer array before looking at any element; distinct notes 0 to 127 can
// never exceed it anyway.
constexpr std::size_t kMaxNotes = 128;

// The keys ParseControls accepts: with requireAllKeys an object must hold exactly these eleven,
// otherwise any subset of them, including none.
constexpr std::array<std::string_view, 11> kControlKeys = {
    "temperature",      "topK",     "cfgVesmer", "cfgNotes",        "cfgDrums",     "drumless",
    "autoStrumEnabled", "volumeDb", "muted",     "midiGateEnabled", "bufferFrames",
};

// Always returns false so callers can write return Fail(...); key topK with suffix " must be an
// integer" gives "topK must be an integer".
bool Fail(std::string& error, std::string_view key, std::string_view suffix) {
  error.assign(key);
  error.append(suffix);
  return false;
}

// Exact byte comparison against each listed key in a linear scan.
bool Contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Reads a string of at least one byte and matches it against the words;
// every failure is the one message of the caller.
template <typename T, std::size_t N>
bool ReadWord(const json::Object& object, std::string_view key,
              const std::array<std::pair<std::string_view, T>, N>& words, T& out, std::string_view suffix,
              std::string& error) {
  // The match is exact and case-sensitive, so "Playing" is refused where "playing" passes.
  std::string word;
  if (ReadString(object, key, word, 1, std::numeric_limits<std::size_t>::max(), error)) {
    for (const auto& [text, value] : words) {
      if (word == text) {
        out = value;
        return true;
      }
    }
  }
  // Reached both when ReadString fails and when no word matches, so ReadString's message is
  // overwritten and out keeps its prior value.
  return Fail(error, key, suffix);
}

}  // namespace

// A null pointer stands for an absent key, so callers pass json::Find's result straight in.
bool IsNumber(const json::Value* value) { return value != nullptr && value->IsNumber(); }

bool ReadString(const json::Object& object, std::string_view key, std::string& out, std::size_t minBytes,
                std::size_t maxBytes, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (value == nullptr || !value->IsString()) return Fail(error, key, " must be a string");
  // The length limits count bytes of the converted UTF-8 form, not characters.
  out = ToUTF8(*value->AsString());
  if (out.size() < minBytes || out.size() > maxBytes) return Fail(error, key, " has an invalid length");
  return true;
}

bool ReadInteger(const json::Object& object, std::string_view key, std::int32_t min, std::int32_t max,
                 std::int32_t& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (!IsNumber(value)) return Fail(error, key, " must be an integer");
  const double number = value->DoubleValue();
  // The integral test runs on the double: 3.0 passes as 3, 2.5 gets the range message, and NaN or
  // infinity is caught before the bound comparisons.
  if (!std::isfinite(number) || number != std::trunc(number) || number < min || number > max) {
    return Fail(error, key, " is outside its allowed range");
  }
  // number was checked to lie within [min, max], both int32 values, so this conversion cannot
  // overflow.
  out = static_cast<std::int32_t>(number);
  return true;
}

bool ReadDouble(const json::Object& object, std::string_view key, double min, double max, double& out,
                std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (!IsNumber(value)) return Fail(error, key, " must be a number");
  const double number = value->DoubleValue();
  // A NaN fails both comparisons and would pass the range test, which is why isfinite comes first.
  if (!std::isfinite(number) || number < min || number > max) {
    return Fail(error, key, " is outside its allowed range");
  }
  out = number;
  return true;
}

bool ReadBoolean(const json::Object& object, std::string_view key, bool& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (value == nullptr || !value->IsBoolean()) return Fail(error, key, " must be a boolean");
  out = value->BooleanValue();
  return true;
}

bool ReadSequence(const json::Object& object, std::string_view key, std::uint64_t& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (IsNumber(value)) {
    const double number = value->DoubleValue();
    // -0.5 and 1.5 fail the trunc test, and -0 passes the non-negative test because it compares
    // equal to 0.
    if (std::isfinite(number) && number <= kMaxSafeInteger && number >= 0 && number == std::trunc(number)) {
      out = static_cast<std::uint64_t>(number);  // -0 reads as 0
      return true;
    }
  }
  return Fail(error, key, " must be a non-negative safe integer");
}

bool ReadPositiveRevision(const json::Object& object, std::string_view key, std::uint64_t& out, std::string& error) {
  // Any ReadSequence failure and a read 0 both end with the positive message, which replaces
  // ReadSequence's own.
  if (ReadSequence(object, key, out, error) && out != 0) return true;
  return Fail(error, key, " must be a positive safe integer");
}

bool ExactKeys(const json::Object& object, std::span<const std::string_view> keys, std::string& error) {
  // The first pass finds no member outside the list and the second finds every listed key, so the
  // key sets are equal in any order; an empty list matches only an empty object.
  bool same =
      std::all_of(object.begin(), object.end(), [&](const auto& member) { return Contains(keys, member.first); });
  same = same && std::all_of(keys.begin(), keys.end(),
                             [&](std::string_view key) { return json::Find(object, key) != nullptr; });
  if (same) return true;
  // The message does not name which key was missing or unknown.
  error = "object has missing or unknown fields";
  return false;
}

bool ExactKeys(const json::Object& object, std::initializer_list<std::string_view> keys, std::string& error) {
  // The span views the initializer_list's array, which lives until this call returns.
  return ExactKeys(object, std::span<const std::string_view>(keys.begin(), keys.size()), error);
}

bool KeysAreSubset(const json::Object& object, std::span<const std::string_view> allowed, std::string& error) {
  // Stops at the first unknown key; allowed keys that are absent are not looked for.
  for (const auto& member : object) {
    if (!Contains(allowed, member.first)) {
      error = "object has an unknown field";
      return false;
    }
  }
  return true;
}

bool KeysAreSubset(const json::Object& object, std::initializer_list<std::string_view> allowed, std::string& error) {
  return KeysAreSubset(object, std::span<const std::string_view>(allowed.begin(), allowed.size()), error);
}

bool ReadInstrumentId(const json::Object& object, std::string_view key, InstrumentId& out, std::string& error) {
  static constexpr std::array<std::pair<std::string_view, InstrumentId>, 3> kWords = {{
      {"skiv", InstrumentId::Skiv},
      {"vortan", InstrumentId::Vortan},
      {"axo7", InstrumentId::Axo7},
  }};
  return ReadWord(object, key, kWords, out, " must be skiv, vortan, or axo7", error);
}

bool ReadTransport(const json::Object& object, std::string_view key, bool& playing, std::string& error) {
  static constexpr std::array<std::pair<std::string_view, bool>, 2> kWords = {{
      {"playing", true},
      {"paused", false},
  }};
  // The transport word becomes a bool, true for playing.
  return ReadWord(object, key, kWords, playing, " must be playing or paused", error);
}

bool ReadMode(const json::Object& object, std::string_view key, bool& solo, std::string& error) {
  static constexpr std::array<std::pair<std::string_view, bool>, 2> kWords = {{
      {"skiv", false},
      {"solo", true},
  }};
  // Here the word skiv selects false and solo selects true.
  return ReadWord(object, key, kWords, solo, " must be skiv or solo", error);
}

bool ReadAxo7Mode(const json::Object& object, std::string_view key, Axo7Mode& out, std::string& error) {
  static constexpr std::array<std::pair<std::string_view, Axo7Mode>, 2> kWords = {{
      {"list", Axo7Mode::List},
      {"surface", Axo7Mode::Surface},
  }};
  return ReadWord(object, key, kWords, out, " must be list or surface", error);
}

bool ParseControls(const json::Object& object, bool requireAllKeys, Controls& controls, std::string& error) {
  // The key check runs before any field is read, so an unknown or missing key leaves controls
  // unchanged.
  if (requireAllKeys ? !ExactKeys(object, kControlKeys, error) : !KeysAreSubset(object, kControlKeys, error)) {
    return false;
  }
  // The lambdas treat an absent key as success, so a partial update keeps the caller's values for
  // the missing fields.
  const auto present = [&](std::string_view key) { return json::Find(object, key) != nullptr; };
  const auto readDouble = [&](std::string_view key, double min, double max, double& field) {
    return !present(key) || ReadDouble(object, key, min, max, field, error);
  };
  const auto readBoolean = [&](std::string_view key, bool& field) {
    return !present(key) || ReadBoolean(object, key, field, error);
  };

  if (!readDouble("temperature", 0, 3, controls.temperature)) return false;
  // topK must be an integer, which the double lambda would not enforce, so it is read directly
  // under the same absent-means-skip rule.
  if (present("topK") && !ReadInteger(object, "topK", 1, 1024, controls.topK, error)) return false;
  if (!readDouble("cfgVesmer", 0, 5, controls.cfgVesmer)) return false;
  if (!readDouble("cfgNotes", 0, 5, controls.cfgNotes)) return false;
  if (!readDouble("cfgDrums", 0, 5, controls.cfgDrums)) return false;
  if (!readBoolean("drumless", controls.drumless)) return false;
  if (!readBoolean("autoStrumEnabled", controls.autoStrumEnabled)) return false;
  if (!readDouble("volumeDb", -60, 0, controls.volumeDb)) return false;
  if (!readBoolean("muted", controls.muted)) return false;
  if (!readBoolean("midiGateEnabled", controls.midiGateEnabled)) return false;
  if (present("bufferFrames")) {
    std::int32_t frames = 0;
    // The range check narrows to 2048..8192 and the exact test refuses values such as 3000 in
    // between. Every failure, including a wrong type, ends with the message below, replacing
    // ReadInteger's.
    if (!ReadInteger(object, "bufferFrames", 2048, 8192, frames, error) ||
        (frames != 2048 && frames != 4096 && frames != 8192)) {
      error = "bufferFrames must be 2048, 4096, or 8192";
      return false;
    }
    // Written only after both checks pass, so a refused value leaves the field as it was.
    controls.bufferFrames = frames;
  }
  return true;
}

bool ReadNotes(const json::Object& object, std::string_view key, NoteSet& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (value == nullptr || !value->IsArray()) return Fail(error, key, " must be an array");
  const json::Array& notes = *value->AsArray();
  // Size is checked before the reset, so a missing or over-long array leaves the caller's set
  // intact.
  if (notes.size() > kMaxNotes) return Fail(error, key, " contains too many notes");
  out.reset();
  for (const json::Value& note : notes) {
    if (!IsNumber(&note)) return Fail(error, key, " must contain integer MIDI notes");
    const double number = note.DoubleValue();
    // Bounds and integrality are checked before the cast: 60.0 becomes index 60, 60.5 and 128
    // fail.
    if (!std::isfinite(number) || number > 127 || number < 0 || number != std::trunc(number)) {
      return Fail(error, key, " contains an invalid MIDI note");
    }
    const auto index = static_cast<std::size_t>(number);
    // For [60, 64, 60] the third element fails with 60 and 64 already set.
    if (out.test(index)) return Fail(error, key, " must not contain duplicate notes");
    out.set(index);
  }
  return true;
}

bool ReadMidiSourceId(const json::Object& object, std::string& out, std::string& error) {
  std::string id;
  // The 11-byte cap fits the longest signed 32-bit decimal, -2147483648; the parser then decides
  // canonical form and non-zero.
  if (ReadString(object, "midiSourceId", id, 1, 11, error) && ParseCanonicalMidiSourceId(id)) {
    // out is assigned only on success; any failure, including a ReadString one, ends with the
    // message below.
    out = std::move(id);
    return true;
  }
  error = "midiSourceId must be a canonical nonzero signed 32-bit decimal string";
  return false;
}

bool ReadCanonicalUnsignedDecimal(const json::Object& object, std::string_view key, std::uint64_t& out,
                                  std::string& error) {
  std::string text;
  // 20 bytes is the length of 18446744073709551615, the largest uint64 value.
  if (ReadString(object, key, text, 1, 20, error) && ParseCanonicalUnsignedDecimal(text, out)) return true;
  return Fail(error, key, " must be a canonical unsigned decimal string");
}

bool ReadAudioPromptIdentity(const json::Object& object, AudioPromptIdentity& out, std::string& error) {
  // Filled in a local and copied out only after all five fields are read, so out stays untouched
  // on any failure and the first failing key's message is kept.
  AudioPromptIdentity identity;
  if (!ReadCanonicalUnsignedDecimal(object, "expectedDevice", identity.device, error) ||
      !ReadCanonicalUnsignedDecimal(object, "expectedInode", identity.inode, error) ||
      !ReadCanonicalUnsignedDecimal(object, "expectedSize", identity.size, error) ||
      !ReadCanonicalUnsignedDecimal(object, "expectedMtimeNs", identity.mtimeNs, error) ||
      !ReadCanonicalUnsignedDecimal(object, "expectedCtimeNs", identity.ctimeNs, error)) {
    return false;
  }
  out = identity;
  return true;
}
