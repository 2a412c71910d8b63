/*
 * Builds the fixed list of capability names the helper reports, as a JSON array in the table's
 * order. Each call returns a fresh array reserved to the list's size.
 */
#include "service/capabilities.h"

#include <array>
#include <string_view>

namespace json = corvane::json;

json::Array HelperCapabilities() {
  // The size is written out: more initializers than 19 fail to compile, and fewer would leave
  // empty names at the end.
  static constexpr std::array<std::string_view, 19> kCapabilities = {
      "live-audio",    "single-session",     "hard-stop",       "offline-models",      "transport",
      "skiv-controls", "note-snapshots",     "core-midi",       "audio-prompts",       "active-notes",
      "stereo-meters", "multi-prompt-blend", "axo7-session",    "multi-audio-prompts", "state-banks",
      "factory-reset", "midi-gate",          "bounded-prefill", "cross-process-lease",
  };
  json::Array capabilities;
  capabilities.reserve(kCapabilities.size());
  for (const std::string_view capability : kCapabilities) capabilities.emplace_back(capability);
  return capabilities;
}
