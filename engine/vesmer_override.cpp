/*
 * Recognizes the raw token override, where exactly one non-empty prompt beginning with 'vesmer:'
 * and followed by comma-separated integers sets the style tokens without running any model.
 * ParseOverride reads the integers. ApplyOverride accepts them only when there are exactly
 * kRvqDepth, then writes them under prompt_mutex if the request is still current.
 */
#include "engine/vesmer_override.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string_view>

#include "engine/style_text.h"

namespace ilvarort::core::detail {

namespace {

constexpr std::string_view kOverridePrefix = "vesmer:";

void StripBlanks(std::string_view& piece) {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = piece.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    piece = {};
    return;
  }
  // Keeps the span from the first to the last non-blank character, so '  12 ' becomes '12', and
  // all-blank text becomes empty.
  piece = piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
}

// Parses the comma-separated values after "vesmer:". Returns false when a
// piece does not begin with a 32-bit integer; values holds what was parsed.
bool ParseOverride(std::string_view text, std::vector<std::int32_t>& values) {
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    StripBlanks(piece);
    // Empty pieces are skipped, so '1,,2' gives two values. Only the leading sign and digits are
    // read: '3x' gives 3, while 'x3' or a lone '-' fails.
    if (!piece.empty()) {
      std::size_t digits_at = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
      std::size_t end = digits_at;
      while (end < piece.size() && piece[end] >= '0' && piece[end] <= '9') ++end;
      if (end == digits_at) return false;
      std::int64_t value = 0;
      for (std::size_t i = digits_at; i < end; ++i) {
        value = value * 10 + (piece[i] - '0');
        // The magnitude may reach one past INT32_MAX so that '-2147483648' parses, and the range
        // check after the sign then rejects '+2147483648'. Stopping early also keeps long digit
        // runs from overflowing the 64-bit value.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
      }
      if (piece[0] == '-') value = -value;
      if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        return false;
      }
      values.push_back(static_cast<std::int32_t>(value));
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ApplyOverride(MLXEngine::Impl& engine, const std::vector<std::string>& prompts, std::uint64_t request_id) {
  const auto is_set = [](const std::string& p) { return !p.empty(); };
  // Blank prompts beside the override are allowed, but two non-empty prompts are never an
  // override. The prefix match is case-sensitive.
  if (std::count_if(prompts.begin(), prompts.end(), is_set) != 1) return false;
  const std::string& only = *std::find_if(prompts.begin(), prompts.end(), is_set);
  if (only.compare(0, kOverridePrefix.size(), kOverridePrefix) != 0) return false;

  std::vector<std::int32_t> values;
  const bool parsed = ParseOverride(std::string_view(only).substr(kOverridePrefix.size()), values);
  if (!parsed || values.size() != kRvqDepth) {
    PrintLine("[IlvaroRT] Failed to parse vesmer override (found " + std::to_string(values.size()) +
              " tokens), falling back to text.");
    // Returning false sends the prompt on through the normal path, where it is encoded as ordinary
    // text.
    return false;
  }
  PrintLine("[IlvaroRT] Using raw Vesmer overrides: " + JoinTokens(values));
  std::lock_guard<std::mutex> lock(engine.prompt_mutex);
  // A stale request's tokens are discarded, yet true is still returned so the caller stops.
  if (request_id == engine.request_counter) {
    engine.vesmer_tokens = values;
    for (int j = 0; j < kPromptSlotCount; ++j) {
      engine.prompt_status[j].store(j == 0 ? kStatusReady : kStatusIdle, kRelaxed);
    }
    engine.text_encoder_status.store(kStatusReady, kRelaxed);
    engine.quantizer_status.store(kStatusReady, kRelaxed);
  }
  return true;
}

}  // namespace ilvarort::core::detail
