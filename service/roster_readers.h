// The prompt roster ("prompts") and blend weights ("weights") of the Vortan
// and AXO7 instruments. The readers check shape and content only; revisions
// and loaded audio prompts are the session's to judge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "session/types.h"

// One to six prompts with unique ids and at least one text prompt; with
// allowAudio the first entry may be the one audio prompt.
bool ReadVortanPrompts(const corvane::json::Object& object, std::string_view key, bool allowAudio,
                       std::vector<VortanPrompt>& out, std::string& error);

// As for Vortan, but with allowAudio any number of audio prompts may stand
// anywhere, and no text prompt is required.
bool ReadAxo7Prompts(const corvane::json::Object& object, std::string_view key, bool allowAudio,
                     std::vector<VortanPrompt>& out, std::string& error);

// One weight from 0 to 1 per roster id, in any order, with a positive sum;
// the result is in roster order, normalised to sum 1.
bool ReadVortanWeights(const corvane::json::Object& object, std::string_view key,
                       const std::vector<VortanPrompt>& roster, std::vector<float>& out, std::string& error);
