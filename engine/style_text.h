// The text forms the style token code shares: a prompt's cache key and a
// token list's log form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ilvarort::core::detail {

// A prompt's key in the caches: ASCII letters lowered, nothing else changed.
inline std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "t0 t1 ... " for the log lines.
inline std::string JoinTokens(const std::vector<std::int32_t>& tokens) {
  std::string text;
  for (std::int32_t token : tokens) text += std::to_string(token) + " ";
  return text;
}

}  // namespace ilvarort::core::detail
