// The readers every operation handler shares: its key set with the envelope
// keys, the session id and a path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "service/request_context.h"

// The envelope keys plus the operation's own.
bool HasExactKeys(const RequestContext& context, std::initializer_list<std::string_view> ownKeys, std::string& error);

bool HasKey(const corvane::json::Object& object, std::string_view key);

bool ReadSessionId(const corvane::json::Object& request, std::string& sessionId, std::string& error);
// "sessionId" alone, for the operations that carry nothing else.
bool ReadOnlySessionId(const RequestContext& context, std::string& sessionId, std::string& error);
bool ReadPath(const corvane::json::Object& request, std::string& path, std::string& error);
