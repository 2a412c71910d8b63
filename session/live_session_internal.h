// Helpers the live session's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "session/types.h"

inline constexpr const char* kNoActiveSessionMessage = "there is no active Ilvaro session";
inline constexpr const char* kSessionMismatchMessage = "sessionId does not match the active session";

// Fills the error out-parameters and returns false.
inline bool Fail(std::string& code, std::string& message, const char* failureCode, std::string failureMessage) {
  code = failureCode;
  message = std::move(failureMessage);
  return false;
}

// Milliseconds of the monotonic clock.
inline std::int64_t MonotonicNowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

inline const char* PromptStatusName(PromptStatus status) {
  switch (status) {
    case PromptStatus::Ready: return "ready";
    case PromptStatus::Error: return "error";
    case PromptStatus::Processing: break;
  }
  return "processing";
}

// Positions in a roster; -1 when there is none.
inline int AudioEntryPosition(const std::vector<VortanPrompt>& roster, const std::string& id) {
  for (std::size_t i = 0; i < roster.size(); ++i) {
    if (roster[i].kind == PromptKind::Audio && roster[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

inline int FirstAudioEntryPosition(const std::vector<VortanPrompt>& roster) {
  for (std::size_t i = 0; i < roster.size(); ++i) {
    if (roster[i].kind == PromptKind::Audio) return static_cast<int>(i);
  }
  return -1;
}

// What the session calls an instrument by: its "instrumentId", the word in
// its MIDI client's name and its messages, and the owner its lease records.
struct InstrumentNames {
  const char* id;
  const char* word;
  const char* leaseOwner;
};

inline InstrumentNames NamesOf(InstrumentId instrument) {
  switch (instrument) {
    case InstrumentId::Vortan: return {"vortan", "Vortan", "corvane-helper-trenn"};
    case InstrumentId::Axo7: return {"axo7", "AXO7", "corvane-helper-axo7"};
    case InstrumentId::Skiv: break;
  }
  return {"skiv", "Skiv", "corvane-helper-vusk"};
}

// The AXO7 operations' refusal of another instrument.
inline bool RequireAxo7(InstrumentId instrument, std::string& code, std::string& message) {
  if (instrument == InstrumentId::Axo7) return true;
  return Fail(code, message, "unsupported_instrument_operation", "this operation requires an AXO7 session");
}

inline bool RequireVortan(InstrumentId instrument, std::string& code, std::string& message) {
  if (instrument == InstrumentId::Vortan) return true;
  return Fail(code, message, "unsupported_instrument_operation", "this operation requires a Vortan session");
}
