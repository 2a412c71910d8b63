// The capability list that the handshake and the self-test report.
#pragma once

#include "platform/json/json.h"

// The 19 capability strings, in their fixed order.
corvane::json::Array HelperCapabilities();
