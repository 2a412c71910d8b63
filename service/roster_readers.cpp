/*
 * Reads the prompt roster and blend weights of the Vortan and AXO7 instruments from a JSON object.
 * ReadPrompts does the shared work, and an Instrument tag switches on the Vortan rules: one audio
 * prompt, only at index 0, and at least one text prompt. ReadVortanWeights is run against a roster
 * these readers have already built. It matches each weight to a prompt by id and returns the
 * weights in roster order, scaled so they sum to 1. Every failure returns false with a message in
 * error, and the output vector may then hold partial results.
 */
#include "service/roster_readers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/core/strings.h"
#include "service/field_readers.h"

namespace json = corvane::json;

namespace {

// The cap behind the "between one and six prompts" message; a seven-entry roster is rejected.
constexpr std::size_t kMaxRosterPrompts = 6;
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxTextBytes = 4096;

enum class Instrument { Vortan, Axo7 };

bool Fail(std::string& error, std::string_view message) {
  error.assign(message);
  return false;
}

bool Seen(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds one text prompt from an entry whose keys must be exactly id, kind and text. The text must
// be 1 to 4096 bytes and must still be non-empty after trimming. Both text and expectedKey get the
// trimmed value, so "  strings  " is stored as "strings" in each. The prompt starts in Processing
// status.
bool ReadTextPrompt(const json::Object& entry, std::string id, std::vector<VortanPrompt>& out, std::string& error) {
  if (!ExactKeys(entry, {"id", "kind", "text"}, error)) return false;
  std::string text;
  if (!ReadString(entry, "text", text, 1, kMaxTextBytes, error)) return false;
  // A failed conversion by ToNSString is reported as invalid UTF-8.
  if (!ToNSString(text)) return Fail(error, "prompt text must be valid UTF-8");
  std::string trimmed = TrimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return Fail(error, "prompt text must not be blank");
  VortanPrompt prompt;
  prompt.id = std::move(id);
  prompt.kind = PromptKind::Text;
  prompt.text = trimmed;
  prompt.expectedKey = std::move(trimmed);
  prompt.status = PromptStatus::Processing;
  out.push_back(std::move(prompt));
  return true;
}

// The count is checked before out is cleared, so an empty or oversized roster leaves out
// unchanged. A failure on a later entry leaves out holding the prompts read before it.
bool ReadPrompts(const json::Object& object, std::string_view key, Instrument instrument, bool allowAudio,
                 std::vector<VortanPrompt>& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (value == nullptr || !value->IsArray()) return Fail(error, "prompts must be an array");
  const json::Array& entries = *value->AsArray();
  if (entries.empty() || entries.size() > kMaxRosterPrompts) {
    return Fail(error, "prompts must contain between one and six prompts");
  }
  out.clear();
  out.reserve(entries.size());
  std::vector<std::string> ids;
  bool textSeen = false;
  bool audioSeen = false;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Object* entry = entries[i].AsObject();
    if (entry == nullptr) return Fail(error, "prompts must contain prompt objects");
    std::string id;
    if (!ReadString(*entry, "id", id, 1, kMaxIdBytes, error)) return false;
    std::string kind;
    // kind has no upper length bound here because the next line accepts only "text" or "audio".
    if (!ReadString(*entry, "kind", kind, 1, std::numeric_limits<std::size_t>::max(), error)) return false;
    if (kind != "text" && kind != "audio") return Fail(error, "prompt kind must be text or audio");
    // The duplicate check comes after kind is validated, so a bad kind is reported before a
    // repeated id.
    if (Seen(ids, id)) return Fail(error, "prompt ids must be unique");
    ids.push_back(id);

    if (kind == "text") {
      if (!ReadTextPrompt(*entry, std::move(id), out, error)) return false;
      textSeen = true;
      continue;
    }

    if (!allowAudio) return Fail(error, "audio prompts are not allowed in this request");
    if (instrument == Instrument::Vortan) {
      std::string keysError;
      // keysError is kept separate so that every Vortan audio failure reports the same positional
      // message. This covers a second audio prompt, an audio prompt at any index other than 0, and
      // extra keys.
      if (audioSeen || i != 0 || !ExactKeys(*entry, {"id", "kind"}, keysError)) {
        return Fail(error, "the single audio prompt must be the first prompt");
      }
    } else if (!ExactKeys(*entry, {"id", "kind"}, error)) {
      return false;
    }
    VortanPrompt prompt;
    prompt.id = std::move(id);
    prompt.kind = PromptKind::Audio;
    prompt.status = PromptStatus::Processing;
    out.push_back(std::move(prompt));
    audioSeen = true;
  }

  // An AXO7 roster may be entirely audio; only Vortan needs a text prompt.
  if (instrument == Instrument::Vortan && !textSeen) {
    return Fail(error, "the Vortan roster must contain at least one text prompt");
  }
  return true;
}

}  // namespace

bool ReadVortanPrompts(const json::Object& object, std::string_view key, bool allowAudio,
                       std::vector<VortanPrompt>& out, std::string& error) {
  return ReadPrompts(object, key, Instrument::Vortan, allowAudio, out, error);
}

bool ReadAxo7Prompts(const json::Object& object, std::string_view key, bool allowAudio, std::vector<VortanPrompt>& out,
                     std::string& error) {
  return ReadPrompts(object, key, Instrument::Axo7, allowAudio, out, error);
}

// out starts as zeros sized to the roster, so each weight lands at the index of the prompt with
// the same id, whatever order the entries come in. Each weight must lie in 0 to 1.
bool ReadVortanWeights(const json::Object& object, std::string_view key, const std::vector<VortanPrompt>& roster,
                       std::vector<float>& out, std::string& error) {
  const json::Value* value = json::Find(object, key);
  if (value == nullptr || !value->IsArray()) return Fail(error, "weights must be an array");
  const json::Array& entries = *value->AsArray();
  if (entries.size() != roster.size()) return Fail(error, "weights must contain exactly one entry per prompt");

  out.assign(roster.size(), 0.0f);
  std::vector<std::string> ids;
  double sum = 0;
  for (const json::Value& element : entries) {
    const json::Object* entry = element.AsObject();
    if (entry == nullptr) return Fail(error, "weights must contain objects");
    if (!ExactKeys(*entry, {"id", "weight"}, error)) return false;
    std::string id;
    if (!ReadString(*entry, "id", id, 1, kMaxIdBytes, error)) return false;
    double weight = 0;
    if (!ReadDouble(*entry, "weight", 0, 1, weight, error)) return false;
    if (Seen(ids, id)) return Fail(error, "weight ids must be unique");
    ids.push_back(id);
    const auto match =
        std::find_if(roster.begin(), roster.end(), [&](const VortanPrompt& prompt) { return prompt.id == id; });
    if (match == roster.end()) return Fail(error, "weight ids must exactly match the prompt roster");
    out[static_cast<std::size_t>(match - roster.begin())] = static_cast<float>(weight);
    sum += weight;
  }
  // Zero weights fail here. For example, 0.0, 0.0, 0.0 gives sum 0, and !(sum > 0) also rejects a
  // NaN sum.
  if (ids.size() != roster.size() || !(sum > 0) || !std::isfinite(sum)) {
    return Fail(error, "weights must exactly match the roster and have a positive sum");
  }
  for (float& weight : out) {
    // The division is done in double. For example, weights 1.0, 1.0 and 0.5 sum to 2.5 and become
    // 0.4, 0.4 and 0.2.
    weight = static_cast<float>(static_cast<double>(weight) / sum);
  }
  return true;
}
