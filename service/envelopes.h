// A request line to a JSON object, and a response object to one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

// The object on the line, or nothing with the error "message must be a JSON
// object" (also for a top-level array).
std::optional<corvane::json::Object> ParseObject(std::string_view line, std::string& error);

// Compact JSON with sorted keys and one trailing line feed; nothing when the
// object cannot be serialised.
std::optional<std::string> EncodeObject(const corvane::json::Object& object);

// Writes every byte, repeating writes a signal interrupted; gives up
// silently on any other failure.
void WriteAll(int fd, std::string_view bytes);

// {"ok": true, "requestId": ..., "result": ...}
corvane::json::Object Success(std::string_view requestId, corvane::json::Object result);

// {"ok": false, "requestId": ..., "error": {"code": ..., "message": ...}}.
// A message that is not valid UTF-8 is sent empty.
corvane::json::Object Failure(std::string_view requestId, std::string_view code, std::string_view message);
