/*
 * Converts between wire lines and JSON objects and builds the two response envelope shapes.
 * ParseObject and EncodeObject hand off to the platform JSON library, and WriteAll pushes an
 * encoded line to a descriptor. Success and Failure wrap a result or an error and echo the request
 * id.
 */
#include "service/envelopes.h"

#include <unistd.h>

#include <cerrno>

#include "platform/core/strings.h"

namespace json = corvane::json;

std::optional<json::Object> ParseObject(std::string_view line, std::string& error) {
  std::optional<json::Value> value = json::Parse(line);
  if (!value || !value->IsObject()) {
    error = "message must be a JSON object";
    return std::nullopt;
  }
  // Moves the object out of the parsed value rather than copying it.
  return std::move(*value->AsObject());
}

std::optional<std::string> EncodeObject(const json::Object& object) { return json::Encode(json::Value(object)); }

void WriteAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write moves the offset forward, and the loop writes the rest.
    written += static_cast<std::size_t>(count);
  }
}

json::Object Success(std::string_view requestId, json::Object result) {
  json::Object envelope;
  envelope.emplace("requestId", json::Value(requestId));
  envelope.emplace("ok", json::Value(true));
  envelope.emplace("result", json::Value(std::move(result)));
  return envelope;
}

json::Object Failure(std::string_view requestId, std::string_view code, std::string_view message) {
  json::Object error;
  error.emplace("code", json::Value(code));
  error.emplace("message", json::Value(ToNSString(message).value_or(std::string())));
  json::Object envelope;
  envelope.emplace("requestId", json::Value(requestId));
  envelope.emplace("ok", json::Value(false));
  envelope.emplace("error", json::Value(std::move(error)));
  return envelope;
}
