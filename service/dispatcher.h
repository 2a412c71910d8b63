// Turns one parsed request object into one response envelope.
#pragma once

#include <string_view>

#include "platform/json/json.h"
#include "service/bootstrap.h"
#include "service/session_hooks.h"

// Reads the envelope ("requestId", "authToken", "op"), authenticates the
// token against the bootstrap's in constant time, and runs the named
// operation. Always answers with a success or a failure envelope; sets
// shutdownRequested only after handling "shutdown".
corvane::json::Object HandleRequest(const corvane::json::Object& request, const Bootstrap& bootstrap,
                                    SessionHooks& session, bool& shutdownRequested);

// True when the two tokens are equal; the time taken depends only on their
// lengths, never on where they differ.
bool TokensMatch(std::string_view presented, std::string_view expected);
