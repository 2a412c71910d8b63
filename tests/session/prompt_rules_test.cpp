/*
 * Checks two prompt rules. A completion counts only when its flag is true and the two strings are
 * equal byte for byte. CopyRetainedAxo7AudioPrompts compares a replacement roster with the loaded
 * one. Each loaded audio id must come back as an audio entry, at any position, unless removing
 * names it. A new audio id is allowed only when not removing and only when it equals promptId. On
 * acceptance each retained id takes its loaded label and key; on refusal a code and message are
 * set and labels stay as given.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/prompt_completion.h"
#include "session/retained_audio_prompts.h"

namespace {

TEST(PromptCompletion, OnlyAReadySlotWithTheExpectedTextCompletes) {
  EXPECT_TRUE(IsCurrentPromptCompletion(true, "revision-2", "revision-2"));
  EXPECT_FALSE(IsCurrentPromptCompletion(true, "revision-2", "revision-1"));
  EXPECT_FALSE(IsCurrentPromptCompletion(false, "revision-2", "revision-2"));
  // The only difference here is a trailing space, and it is enough to fail.
  EXPECT_FALSE(IsCurrentPromptCompletion(true, "revision-2", "revision-2 "));
  // Two empty strings still match, so an empty text gets no special case.
  EXPECT_TRUE(IsCurrentPromptCompletion(true, "", ""));
}

VortanPrompt Text(std::string id) {
  VortanPrompt entry;
  entry.id = std::move(id);
  entry.text = "piano";
  entry.expectedKey = "piano";
  return entry;
}

// Replacement entries built here carry an empty label and key, so any label or key seen after the
// call was copied in.
VortanPrompt Audio(std::string id, std::string label = "", std::string key = "") {
  VortanPrompt entry;
  entry.id = std::move(id);
  entry.kind = PromptKind::Audio;
  entry.label = std::move(label);
  entry.expectedKey = std::move(key);
  return entry;
}

// The loaded roster. Its two audio entries have distinct labels and keys, so each copied value
// shows which entry it came from.
const std::vector<VortanPrompt> kCurrent = {
    Text("text"),
    Audio("one", "one.wav", "corvane-audio-one-3"),
    Audio("two", "two.aiff", "audio"),
};

struct RetainCase {
  const char* name;
  std::vector<VortanPrompt> replacement;
  // std::nullopt means the call names no prompt id.
  std::optional<std::string> promptId;
  bool removing;
  const char* message;  // empty when accepted
};

TEST(RetainedAxo7AudioPrompts, LoadedAudioPromptsKeepTheirIds) {
  const RetainCase cases[] = {
      {"reordered", {Audio("two"), Text("text"), Audio("one")}, std::nullopt, false, ""},
      {"text entries are not looked at", {Audio("one"), Audio("two")}, std::nullopt, false, ""},
      {"dropped", {Text("text"), Audio("one")}, std::nullopt, false, "loaded AXO7 audio prompts must retain their id"},
      {"renamed",
       {Text("text"), Audio("one"), Audio("three")},
       std::nullopt,
       false,
       "loaded AXO7 audio prompts must retain their id"},
      {"turned into text",
       {Text("text"), Audio("one"), Text("two")},
       std::nullopt,
       false,
       "loaded AXO7 audio prompts must retain their id"},
      {"added without an id",
       {Text("text"), Audio("one"), Audio("two"), Audio("new")},
       std::nullopt,
       false,
       "new AXO7 audio prompts must use set_audio_prompt"},
      {"added under its id", {Audio("new"), Audio("one"), Audio("two")}, "new", false, ""},
      {"added under another id",
       {Audio("new"), Audio("one"), Audio("two")},
       "other",
       false,
       "new AXO7 audio prompts must use set_audio_prompt"},
      {"removed under its id", {Text("text"), Audio("two")}, "one", true, ""},
      {"a new entry while removing",
       {Audio("one"), Audio("new")},
       "two",
       true,
       "new AXO7 audio prompts must use set_audio_prompt"},
      {"removing another id",
       {Text("text"), Audio("two")},
       "two",
       true,
       "loaded AXO7 audio prompts must retain their id"},
  };
  for (const RetainCase& c : cases) {
    std::vector<VortanPrompt> replacement = c.replacement;
    std::string code;
    std::string message;
    const bool accepted = CopyRetainedAxo7AudioPrompts(kCurrent, replacement, c.promptId, c.removing, code, message);
    // A case should pass exactly when its message is empty, so the message also serves as the
    // expected outcome.
    EXPECT_EQ(accepted, std::string(c.message).empty()) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(code, accepted ? "" : "audio_prompt_not_loaded") << c.name;
    if (!accepted) {
      // Replacements start with empty labels, so any other label here means the refused call wrote
      // into the roster.
      for (size_t i = 0; i < replacement.size(); ++i) {
        EXPECT_EQ(replacement[i].label, c.replacement[i].label) << c.name << ": refused roster changed";
      }
    }
  }
}

TEST(RetainedAxo7AudioPrompts, RetainedEntriesTakeLabelAndKeyWhereverTheyMoved) {
  // Matching is by id, not by position: "two" at index 0 gets two.aiff and "audio", "new" at 1
  // stays empty because it is not loaded, and "one" at 3 gets one.wav.
  std::vector<VortanPrompt> replacement = {Audio("two"), Audio("new"), Text("text"), Audio("one")};
  std::string code;
  std::string message;
  ASSERT_TRUE(CopyRetainedAxo7AudioPrompts(kCurrent, replacement, "new", false, code, message));
  EXPECT_EQ(replacement[0].label, "two.aiff");
  EXPECT_EQ(replacement[0].expectedKey, "audio");
  EXPECT_EQ(replacement[1].label, "");
  EXPECT_EQ(replacement[1].expectedKey, "");
  EXPECT_EQ(replacement[2].expectedKey, "piano");
  EXPECT_EQ(replacement[3].label, "one.wav");
  EXPECT_EQ(replacement[3].expectedKey, "corvane-audio-one-3");
}

}  // namespace
