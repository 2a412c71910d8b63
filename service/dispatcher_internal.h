// The operation handlers the dispatcher's table names beside its own.
#pragma once

#include "platform/json/json.h"
#include "service/request_context.h"

// Session operations by request "op".
corvane::json::Object Start(RequestContext& context);
// Defined in service/dispatcher_session_ops.cpp. Each of these reads and checks its own fields
// from context.request before it calls into the session.
corvane::json::Object UpdateSession(RequestContext& context);
corvane::json::Object SetTransportOp(RequestContext& context);
corvane::json::Object SetNotesOp(RequestContext& context);
corvane::json::Object SetMidiSourceOp(RequestContext& context);
corvane::json::Object SaveBankOp(RequestContext& context);
corvane::json::Object LoadBankOp(RequestContext& context);
corvane::json::Object FactoryResetOp(RequestContext& context);
corvane::json::Object PrefillOp(RequestContext& context);

// Prompt operations.
corvane::json::Object SetPromptsOp(RequestContext& context);
// Defined in service/dispatcher_prompt_ops.cpp. The roster-changing ones choose the AXO7 or the
// Vortan session call by the session's current instrument, not by the request.
corvane::json::Object SetBlendWeightsOp(RequestContext& context);
corvane::json::Object SetAudioPromptOp(RequestContext& context);
corvane::json::Object ClearAudioPromptOp(RequestContext& context);
