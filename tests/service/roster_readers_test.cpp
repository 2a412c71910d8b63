/*
 * Tests the Vortan and Axo7 roster readers, which read a "prompts" array from a JSON object into
 * VortanPrompt entries or fail with one error message, and tests ReadVortanWeights, which maps
 * per-id weights onto a roster. ReadRoster and ReadWeights wrap the array text in an object, so
 * each case is just the array. The shared validation cases run through both readers with the same
 * expected messages. Audio placement differs between them: Vortan accepts a single leading audio
 * prompt and needs a text prompt, while Axo7 accepted audio alone and text followed by two audio
 * prompts.
 */
#include "service/roster_readers.h"

#include <gtest/gtest.h>

#include <string>

#include "json_fixture.h"

namespace {

enum class Reader { Vortan, Axo7 };

// Parses the wrapped object with ObjectFrom, dispatches on reader, and passes allowAudio, out and
// error through unchanged.
bool ReadRoster(Reader reader, const std::string& prompts, bool allowAudio, std::vector<VortanPrompt>& out,
                std::string& error) {
  const corvane::json::Object object = ObjectFrom("{\"prompts\":" + prompts + "}");
  return reader == Reader::Vortan ? ReadVortanPrompts(object, "prompts", allowAudio, out, error)
                                  : ReadAxo7Prompts(object, "prompts", allowAudio, out, error);
}

// One letter per prompt, T for text and A for anything else; audio then text gives "AT", so one
// string compares both count and order.
std::string Kinds(const std::vector<VortanPrompt>& roster) {
  std::string kinds;
  for (const VortanPrompt& prompt : roster) kinds += prompt.kind == PromptKind::Text ? 'T' : 'A';
  return kinds;
}

// The first text carries surrounding spaces so the trimming can be checked.
constexpr const char* kThreeTexts =
    R"([{"id":"a","kind":"text","text":"  strings  "},{"id":"b","kind":"text","text":"drums"},)"
    R"({"id":"c","kind":"text","text":"bass"}])";
constexpr const char* kAudioThenText = R"([{"id":"audio","kind":"audio"},{"id":"text","kind":"text","text":"piano"}])";
constexpr const char* kTextThenAudio = R"([{"id":"text","kind":"text","text":"piano"},{"id":"audio","kind":"audio"}])";
constexpr const char* kAudioOnly = R"([{"id":"audio","kind":"audio"}])";
constexpr const char* kTextAndTwoAudio =
    R"([{"id":"t","kind":"text","text":"piano"},{"id":"audio-one","kind":"audio"},{"id":"audio-two","kind":"audio"}])";

// For both readers, "  strings  " is stored trimmed as "strings", expectedKey equals the trimmed
// text, label stays empty and status starts as Processing.
TEST(RosterReaders, ReadTextPromptsTrimmedWithTheirExpectedEngineText) {
  for (const Reader reader : {Reader::Vortan, Reader::Axo7}) {
    std::vector<VortanPrompt> roster;
    std::string error;
    ASSERT_TRUE(ReadRoster(reader, kThreeTexts, false, roster, error)) << error;
    ASSERT_EQ(roster.size(), 3u);
    EXPECT_EQ(roster[0].id, "a");
    EXPECT_EQ(roster[0].kind, PromptKind::Text);
    EXPECT_EQ(roster[0].text, "strings");
    EXPECT_EQ(roster[0].expectedKey, "strings");
    EXPECT_EQ(roster[0].label, "");
    EXPECT_EQ(roster[0].status, PromptStatus::Processing);
    EXPECT_EQ(roster[2].text, "bass");
  }
}

struct RosterCase {
  Reader reader;
  const char* prompts;
  bool allowAudio;
  std::string expected;  // the kinds read ("TA"), or the error message
};

// With allowAudio false, any audio prompt gets the same refusal even where its placement is also
// wrong, so the allowance is checked before placement. Two leading audio prompts, or an audio
// prompt carrying a text field, get Vortan's placement message, while Axo7 reports a label on an
// audio prompt as an unknown field.
TEST(RosterReaders, PlaceAudioPromptsByInstrumentRules) {
  const RosterCase cases[] = {
      {Reader::Vortan, kAudioThenText, false, "audio prompts are not allowed in this request"},
      {Reader::Vortan, kAudioThenText, true, "AT"},
      {Reader::Vortan, kTextThenAudio, true, "the single audio prompt must be the first prompt"},
      {Reader::Vortan, kTextThenAudio, false, "audio prompts are not allowed in this request"},
      {Reader::Vortan, kAudioOnly, true, "the Vortan roster must contain at least one text prompt"},
      {Reader::Vortan, R"([{"id":"x","kind":"audio"},{"id":"y","kind":"audio"},{"id":"t","kind":"text","text":"t"}])",
       true, "the single audio prompt must be the first prompt"},
      {Reader::Vortan, R"([{"id":"x","kind":"audio","text":"t"},{"id":"t","kind":"text","text":"t"}])", true,
       "the single audio prompt must be the first prompt"},
      {Reader::Vortan, R"([{"id":"x","kind":"audio","text":"t"},{"id":"t","kind":"text","text":"t"}])", false,
       "audio prompts are not allowed in this request"},
      {Reader::Axo7, kAudioOnly, true, "A"},
      {Reader::Axo7, kAudioOnly, false, "audio prompts are not allowed in this request"},
      {Reader::Axo7, kTextAndTwoAudio, true, "TAA"},
      {Reader::Axo7, kTextAndTwoAudio, false, "audio prompts are not allowed in this request"},
      {Reader::Axo7, R"([{"id":"x","kind":"audio","label":"l"}])", true, "object has missing or unknown fields"},
  };
  for (const RosterCase& c : cases) {
    SCOPED_TRACE(std::string(c.reader == Reader::Vortan ? "vortan " : "axo7 ") + c.prompts);
    std::vector<VortanPrompt> roster;
    std::string error;
    const bool ok = ReadRoster(c.reader, c.prompts, c.allowAudio, roster, error);
    // A successful read is compared by its kinds and a failed one by its message; audio prompts
    // must never carry text or an expectedKey.
    EXPECT_EQ(ok ? Kinds(roster) : error, c.expected);
    for (const VortanPrompt& prompt : roster) {
      if (prompt.kind == PromptKind::Audio) {
        EXPECT_EQ(prompt.text, "");
        EXPECT_EQ(prompt.expectedKey, "");
      }
    }
  }
}

TEST(RosterReaders, RefuseMalformedRostersWithTheFirstFailingRule) {
  // Seven prompts, one more than the limit, to hit the upper count bound.
  std::string seven = "[";
  for (int i = 0; i < 7; ++i) {
    seven += "{\"id\":\"p" + std::to_string(i) + "\",\"kind\":\"text\",\"text\":\"t\"}" + (i < 6 ? "," : "]");
  }
  // 4096 characters padded with three spaces on each side make 4102. The six-prompt test accepts
  // exactly 4096, so this refusal shows the length is measured before trimming.
  const std::string padded = "\"   " + std::string(4096, 'x') + "   \"";
  // A duplicate id whose second entry has a bogus kind reports the kind, so each entry's kind is
  // checked before id uniqueness. An id of 201 characters and text holding U+0000 both fail on
  // length.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "prompts must be an array"},
      {"null", "prompts must be an array"},
      {"[]", "prompts must contain between one and six prompts"},
      {seven, "prompts must contain between one and six prompts"},
      {R"([["a"]])", "prompts must contain prompt objects"},
      {R"([{"id":"a","kind":"text","text":"x"},3])", "prompts must contain prompt objects"},
      {R"([{"kind":"text","text":"x"}])", "id must be a string"},
      {R"([{"id":"","kind":"text","text":"x"}])", "id has an invalid length"},
      {"[{\"id\":\"" + std::string(201, 'i') + "\",\"kind\":\"text\",\"text\":\"x\"}]", "id has an invalid length"},
      {R"([{"id":"a","kind":1,"text":"x"}])", "kind must be a string"},
      {R"([{"id":"a","kind":"","text":"x"}])", "kind has an invalid length"},
      {R"([{"id":"a","kind":"Text","text":"x"}])", "prompt kind must be text or audio"},
      {R"([{"id":"a","kind":"prompts","text":"x"}])", "prompt kind must be text or audio"},
      {R"([{"id":"same","kind":"text","text":"x"},{"id":"same","kind":"text","text":"y"}])",
       "prompt ids must be unique"},
      {R"([{"id":"same","kind":"text","text":"x"},{"id":"same","kind":"bogus"}])", "prompt kind must be text or audio"},
      {R"([{"id":"a","kind":"text","text":"x","label":"l"}])", "object has missing or unknown fields"},
      {R"([{"id":"a","kind":"text"}])", "object has missing or unknown fields"},
      {R"([{"id":"a","kind":"text","text":""}])", "text has an invalid length"},
      {R"([{"id":"a","kind":"text","text":5}])", "text must be a string"},
      {R"([{"id":"a","kind":"text","text":" \n\t\r\u3000 "}])", "prompt text must not be blank"},
      {"[{\"id\":\"a\",\"kind\":\"text\",\"text\":" + padded + "}]", "text has an invalid length"},
      {R"([{"id":"a","kind":"text","text":"\u0000piano"}])", "text has an invalid length"},
  };
  // Every case runs with audio allowed under both readers, and each must give the identical
  // message.
  for (const Reader reader : {Reader::Vortan, Reader::Axo7}) {
    for (const auto& [prompts, message] : cases) {
      SCOPED_TRACE(prompts.substr(0, 120));
      std::vector<VortanPrompt> roster;
      std::string error;
      EXPECT_FALSE(ReadRoster(reader, prompts, true, roster, error));
      EXPECT_EQ(error, message);
    }
  }
}

TEST(RosterReaders, KeepTheEntriesAcceptedBeforeAFailure) {
  // The roster starts with four default entries. After the second prompt fails on blank text,
  // exactly the first remains, so the reader clears out first and keeps what it accepted before
  // the failure.
  std::vector<VortanPrompt> roster(4);
  std::string error;
  EXPECT_FALSE(ReadRoster(Reader::Vortan,
                          R"([{"id":"a","kind":"text","text":"x"},{"id":"b","kind":"text","text":" "}])", false, roster,
                          error));
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].id, "a");
}

TEST(RosterReaders, AcceptSixPromptsAndTextOfTheFullLength) {
  // Six prompts of 4096 characters each sit on both upper bounds at once.
  std::string six = "[";
  for (int i = 0; i < 6; ++i) {
    six += "{\"id\":\"p" + std::to_string(i) + "\",\"kind\":\"text\",\"text\":\"" + std::string(4096, 'a' + i) + "\"}" +
           (i < 5 ? "," : "]");
  }
  std::vector<VortanPrompt> roster;
  std::string error;
  ASSERT_TRUE(ReadRoster(Reader::Vortan, six, false, roster, error)) << error;
  ASSERT_EQ(roster.size(), 6u);
  EXPECT_EQ(roster[5].text, std::string(4096, 'f'));
}

// Builds a roster with only ids set, which is all the weight reader is given here.
std::vector<VortanPrompt> Roster(std::initializer_list<const char*> ids) {
  std::vector<VortanPrompt> roster;
  for (const char* id : ids) {
    VortanPrompt prompt;
    prompt.id = id;
    roster.push_back(prompt);
  }
  return roster;
}

bool ReadWeights(const std::string& weights, const std::vector<VortanPrompt>& roster, std::vector<float>& out,
                 std::string& error) {
  return ReadVortanWeights(ObjectFrom("{\"weights\":" + weights + "}"), "weights", roster, out, error);
}

// Weights listed as c, a, b come back in roster order a, b, c, each divided by the sum. Two
// weights of 0.25 sum to 0.5 and become 0.5 each, and a zero weight is kept as long as the sum is
// positive.
TEST(ReadVortanWeights, PutsWeightsInRosterOrderNormalisedToOne) {
  std::vector<float> weights;
  std::string error;
  ASSERT_TRUE(ReadWeights(R"([{"id":"c","weight":0.2},{"id":"a","weight":0.2},{"id":"b","weight":0.6}])",
                          Roster({"a", "b", "c"}), weights, error))
      << error;
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_FLOAT_EQ(weights[0], 0.2f);
  EXPECT_FLOAT_EQ(weights[1], 0.6f);
  EXPECT_FLOAT_EQ(weights[2], 0.2f);
  // The exact rounding: each weight to a float first, then over the 64-bit sum.
  EXPECT_EQ(weights[1], static_cast<float>(static_cast<double>(0.6f) / (0.2 + 0.2 + 0.6)));

  ASSERT_TRUE(
      ReadWeights(R"([{"id":"b","weight":0.25},{"id":"a","weight":0.25}])", Roster({"a", "b"}), weights, error));
  EXPECT_EQ(weights, (std::vector<float>{0.5f, 0.5f}));

  ASSERT_TRUE(ReadWeights(R"([{"id":"a","weight":0},{"id":"b","weight":1}])", Roster({"a", "b"}), weights, error));
  EXPECT_EQ(weights, (std::vector<float>{0.0f, 1.0f}));
}

TEST(ReadVortanWeights, RefusesWeightsThatDoNotMatchTheRoster) {
  // Against roster a, b, c: two entries fail the count, a repeated a fails uniqueness, all zeros
  // fail the positive sum, an unknown d fails the match, and 1.01 and -0.01 are out of range,
  // while 0 and 1 were accepted above.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "weights must be an array"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5}])", "weights must contain exactly one entry per prompt"},
      {R"([{"id":"a","weight":0.5},{"id":"a","weight":0.3},{"id":"c","weight":0.2}])", "weight ids must be unique"},
      {R"([{"id":"a","weight":0},{"id":"b","weight":0},{"id":"c","weight":0}])",
       "weights must exactly match the roster and have a positive sum"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"d","weight":0.5}])",
       "weight ids must exactly match the prompt roster"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},[]])", "weights must contain objects"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"c"}])", "object has missing or unknown fields"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"c","weight":1,"x":0}])",
       "object has missing or unknown fields"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"","weight":1}])", "id has an invalid length"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"c","weight":true}])", "weight must be a number"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"c","weight":1.01}])",
       "weight is outside its allowed range"},
      {R"([{"id":"a","weight":0.5},{"id":"b","weight":0.5},{"id":"c","weight":-0.01}])",
       "weight is outside its allowed range"},
  };
  for (const auto& [weights, message] : cases) {
    SCOPED_TRACE(weights);
    std::vector<float> out;
    std::string error;
    EXPECT_FALSE(ReadWeights(weights, Roster({"a", "b", "c"}), out, error));
    EXPECT_EQ(error, message);
  }

  std::vector<float> out;
  std::string error;
  // An empty array against an empty roster passes the count (zero against zero) but has no
  // positive sum, so it gets the sum message.
  EXPECT_FALSE(ReadWeights("[]", {}, out, error));
  EXPECT_EQ(error, "weights must exactly match the roster and have a positive sum");
}

}  // namespace
