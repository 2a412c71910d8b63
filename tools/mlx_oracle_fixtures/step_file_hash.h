#pragma once

// Ties a transformer-step fixture to the exact step file its outputs came
// from: the 64-bit FNV-1a hash of the file's bytes, as 16 hex digits.

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvane::oracle_fixtures {

inline std::string StepFileHash(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h = (h ^ c) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace corvane::oracle_fixtures
