// "self-test --json": what this helper is and offers, as one line.
#pragma once

#include "platform/json/json.h"

corvane::json::Object SelfTestObject();

// Writes the object's line to standard output; 0 when it was written
// completely, else 1.
int RunSelfTest();
