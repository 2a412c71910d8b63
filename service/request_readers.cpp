/*
 * Validates the shared request envelope and reads the fields many operations carry. A request's
 * keys must be exactly requestId, authToken and op plus the operation's own keys, checked through
 * ExactKeys. Session ids and paths are read as length-bounded strings.
 */
#include "service/request_readers.h"

#include <vector>

#include "service/field_readers.h"

namespace json = corvane::json;

bool HasExactKeys(const RequestContext& context, std::initializer_list<std::string_view> ownKeys, std::string& error) {
  std::vector<std::string_view> keys{"requestId", "authToken", "op"};
  keys.insert(keys.end(), ownKeys.begin(), ownKeys.end());
  return ExactKeys(context.request, keys, error);
}

bool HasKey(const json::Object& object, std::string_view key) { return object.find(key) != object.end(); }

bool ReadSessionId(const json::Object& request, std::string& sessionId, std::string& error) {
  return ReadString(request, "sessionId", sessionId, 1, 200, error);
}

bool ReadOnlySessionId(const RequestContext& context, std::string& sessionId, std::string& error) {
  // The && stops at a key-set failure, so sessionId is read only once the key set has passed, and
  // error then holds the key-set message.
  return HasExactKeys(context, {"sessionId"}, error) && ReadSessionId(context.request, sessionId, error);
}

bool ReadPath(const json::Object& request, std::string& path, std::string& error) {
  // Paths are 1 to 1024 bytes, longer than the 200-byte limit on session ids.
  return ReadString(request, "path", path, 1, 1024, error);
}
