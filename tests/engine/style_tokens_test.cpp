/*
 * Exercises the engine's style-prompt path on the test snapshot's assets. init_assets loads a
 * required tokenizer, text encoder and quantizer, then optional mapper and audio models, in that
 * order. After that, set_text_prompts and set_audio_prompt_samples queue requests for a background
 * worker, which commits the 12 vesmer tokens, per-slot statuses and cached texts. The helpers wait
 * on text_encoder_status or on the worker going idle, and read the tokens under prompt_mutex. A
 * gated tokenizer pauses the worker mid-request to show that a superseded request commits nothing.
 * Other tests cover re-blending by weight, the mapper's noise and normalisation, masked tokens,
 * and PCA files with named centroids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/mlx_engine_impl.h"
#include "engine/numpy_random_state.h"
#include "tests/engine/test_models.h"
#include "tests/engine/test_snapshot.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace ilvarort::core {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedTempDir;
using testing::TestSnapshot;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using TokenList = std::vector<std::int32_t>;

// The tokens that init_assets installs, as a fresh init in
// AgainDropsThePendingRequestAndResetsTheStyleTokens shows.
const TokenList kPiano(kDefaultVesmerTokensPiano.begin(), kDefaultVesmerTokensPiano.end());

// Asset loading writes to stderr, which is captured and discarded. sub names the subdirectory
// under dir that holds the models.
bool InitAssets(MLXEngine::Impl& impl, const std::string& dir, const std::string& sub = "vesmer") {
  CaptureStderr();
  const bool ok = impl.init_assets(dir.c_str(), sub.c_str());
  GetCapturedStderr();
  return ok;
}

// Waits until the worker has finished the current request.
void Settle(MLXEngine::Impl& impl) {
  // Polls every millisecond for up to 30 seconds until text_encoder_status is no longer
  // kStatusEncoding. A superseded request leaves it at kStatusEncoding, so those tests use
  // WaitForIdleWorker instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (impl.text_encoder_status.load() == kStatusEncoding) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TokenList Tokens(MLXEngine::Impl& impl) {
  std::lock_guard<std::mutex> lock(impl.prompt_mutex);
  return impl.vesmer_tokens;
}

// Queues a request, waits for the worker to finish it, then reads the committed tokens under the
// lock.
TokenList Encode(MLXEngine::Impl& impl, const std::vector<std::string>& texts, const std::vector<float>& weights) {
  impl.set_text_prompts(texts, weights);
  Settle(impl);
  return Tokens(impl);
}

// A vesmer directory holding only the listed files of the snapshot's.
std::string PartialAssets(const ScopedTempDir& dir, const std::vector<std::string>& files) {
  // Returns the root rather than the vesmer subdirectory, because init_assets is given the root
  // plus the sub name.
  const std::string vesmer = dir.file("vesmer");
  fs::create_directories(vesmer);
  for (const auto& file : files) fs::copy_file(TestSnapshot().vesmer + "/" + file, vesmer + "/" + file);
  return dir.path();
}

std::vector<float> Tone(float frequency) {
  // 160000 samples, matching the audio preprocessor's [1 160000] input as logged in
  // LoadsEveryModelAndLogsTheAudioModelsTensors.
  std::vector<float> samples(160000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.0003927f * frequency * i);
  return samples;
}

TEST(InitAssets, LoadsEveryModelAndLogsTheAudioModelsTensors) {
  MLXEngine::Impl impl;
  const std::string resources = TestSnapshot().resources;
  ASSERT_TRUE(InitAssets(impl, resources));
  EXPECT_TRUE(impl.text_encoder.loaded() && impl.quantizer.loaded() && impl.mapper.loaded() &&
              impl.audio_preprocessor.loaded() && impl.music_encoder.loaded());
  const std::string base = resources + "/vesmer";
  // The log order is part of the contract. The tensor lines show 160000 samples going to 400
  // values, and 400 values going to a 768-wide embedding.
  EXPECT_THAT(
      impl.get_logs(),
      ElementsAre("[MLXEngine] init_assets called. dir=" + resources + ", sub=vesmer",
                  "[MLXEngine] Loading tokenizer from: " + base + "/spm.model",
                  "[MLXEngine] Loading text encoder from: " + base + "/text_encoder.tflite",
                  "[MLXEngine] Loading quantizer from: " + base + "/pretrained_vector_quantizer.tflite",
                  "[MLXEngine] Loading mapper from: " + base + "/mapper.tflite", "[MLXEngine] Loaded mapper.tflite",
                  "[MLXEngine] Loaded audio_preprocessor.tflite", "  Input 0: dims=2 [1 160000 ], type=1",
                  "  Output 0: dims=2 [1 400 ], type=1", "[MLXEngine] Loaded music_encoder.tflite",
                  "  Input 0: dims=2 [1 400 ], type=1", "  Output 0: dims=2 [1 768 ], type=1"));
}

TEST(InitAssets, OptionalModelsMayBeMissing) {
  ScopedTempDir dir;
  const std::string root =
      PartialAssets(dir, {"spm.model", "text_encoder.tflite", "pretrained_vector_quantizer.tflite"});
  MLXEngine::Impl impl;
  CaptureStderr();
  ASSERT_TRUE(impl.init_assets(root.c_str(), "vesmer"));
  const std::string errors = GetCapturedStderr();
  const std::string base = root + "/vesmer";
  // Missing audio models are reported on stderr but do not fail init_assets, and a missing mapper
  // is only logged.
  EXPECT_THAT(errors,
              HasSubstr("Failed to load audio_preprocessor.tflite from " + base + "/audio_preprocessor.tflite\n"));
  EXPECT_THAT(errors, HasSubstr("Failed to load music_encoder.tflite from " + base + "/music_encoder.tflite\n"));
  EXPECT_THAT(impl.get_logs(), Contains("[MLXEngine] mapper.tflite not found at " + base +
                                        "/mapper.tflite \u2014 text embedding refinement disabled."));
  EXPECT_FALSE(impl.mapper.loaded());
}

TEST(InitAssets, MissingRequiredFilesFailInOrder) {
  ScopedTempDir no_tokenizer_dir;
  const std::string no_tokenizer =
      PartialAssets(no_tokenizer_dir, {"text_encoder.tflite", "pretrained_vector_quantizer.tflite", "mapper.tflite"});
  MLXEngine::Impl impl;
  {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex);
    // Sentinel tokens that show whether a failed init touched the style tokens.
    impl.vesmer_tokens.assign(12, 5);
  }
  CaptureStderr();
  EXPECT_FALSE(impl.init_assets(no_tokenizer.c_str(), "vesmer"));
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[MLXEngine] Failed to load SPM tokenizer from " + no_tokenizer + "/vesmer/spm.model: "));
  EXPECT_FALSE(impl.text_encoder.loaded());
  // The tokenizer loads first, so its failure stops init before the text encoder is even
  // attempted.
  EXPECT_THAT(impl.get_logs(), Not(Contains(HasSubstr("Loading text encoder"))));
  EXPECT_EQ(Tokens(impl), TokenList(12, 5));

  ScopedTempDir no_quantizer_dir;
  const std::string no_quantizer =
      PartialAssets(no_quantizer_dir, {"spm.model", "text_encoder.tflite", "mapper.tflite"});
  CaptureStderr();
  // The same engine is reused. The text encoder loads before the quantizer fails, and the mapper,
  // which comes after, is not loaded.
  EXPECT_FALSE(impl.init_assets(no_quantizer.c_str(), "vesmer"));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to load quantizer model from " + no_quantizer +
                                             "/vesmer/pretrained_vector_quantizer.tflite"));
  EXPECT_TRUE(impl.text_encoder.loaded());
  EXPECT_FALSE(impl.quantizer.loaded() || impl.mapper.loaded());
}

TEST(InitAssets, AgainDropsThePendingRequestAndResetsTheStyleTokens) {
  MLXEngine::Impl impl;
  // The trailing slash is kept as given, so the logged path contains a double slash.
  ASSERT_TRUE(InitAssets(impl, TestSnapshot().resources + "/"));
  EXPECT_THAT(impl.get_logs(), Contains(HasSubstr("/resources//vesmer/spm.model")));
  Encode(impl, {"vesmer:1,2,3,4,5,6,7,8,9,10,11,12"}, {1.0f});
  // Left pending on purpose, so that the re-init below must drop it and restore kPiano.
  impl.set_text_prompts({"jazz"}, {1.0f});
  ASSERT_TRUE(InitAssets(impl, TestSnapshot().resources));
  EXPECT_FALSE(impl.pending_request);
  EXPECT_EQ(Tokens(impl), kPiano);
}

class SnapshotPrompts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitAssets(impl_, TestSnapshot().resources)); }
  MLXEngine::Impl impl_;
};

TEST_F(SnapshotPrompts, OverrideSetsTheTokensDirectly) {
  CaptureStdout();
  // Exactly 12 comma-separated integers after "vesmer:" in a single prompt replace the tokens
  // without any encoding. Only slot 0 is marked, and its cached text stays empty.
  EXPECT_EQ(Encode(impl_, {"vesmer:1,2,3,4,5,6,7,8,9,10,11,12"}, {1.0f}),
            TokenList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("[IlvaroRT] Using raw Vesmer overrides: 1 2 3 4 5 6 7 8 9 10 11 12 \n"));
  EXPECT_EQ(impl_.text_encoder_status.load(), 2);
  EXPECT_EQ(impl_.quantizer_status.load(), 2);
  EXPECT_EQ(impl_.prompt_status[0].load(), 2);
  for (int slot = 1; slot < 6; ++slot) EXPECT_EQ(impl_.prompt_status[slot].load(), 0);
  EXPECT_EQ(impl_.get_cached_text(0), "");
}

TEST_F(SnapshotPrompts, MalformedOverridesAreEncodedAsText) {
  struct Case {
    std::string prompt;
    int found;
  };
  // The reported count is how many tokens the parser had when it gave up: 3 for the empty field, 1
  // when it stops at "x", and 13 for a list that is too long even though "12abc" was counted. Each
  // case falls back to encoding the whole prompt as text.
  for (const Case& c : {Case{"vesmer: 1 , 2,,3", 3}, Case{"vesmer:", 0}, Case{"vesmer:1,x,2,3,4,5,6,7,8,9,10,11", 1},
                        Case{"vesmer:12abc,2,3,4,5,6,7,8,9,10,11,12,13", 13}}) {
    CaptureStdout();
    Encode(impl_, {c.prompt}, {1.0f});
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("[IlvaroRT] Failed to parse vesmer override (found " +
                                               std::to_string(c.found) + " tokens), falling back to text.\n"));
    EXPECT_EQ(impl_.get_cached_text(0), c.prompt);
    EXPECT_EQ(impl_.prompt_status[0].load(), 2);
  }
  // Two prompts: no override at all.
  Encode(impl_, {"vesmer:1,2,3,4,5,6,7,8,9,10,11,12", "piano"}, {1.0f, 1.0f});
  // With two prompts no override is attempted, so both are cached as plain text.
  EXPECT_EQ(impl_.get_cached_text(0), "vesmer:1,2,3,4,5,6,7,8,9,10,11,12");
  EXPECT_EQ(impl_.get_cached_text(1), "piano");
}

TEST_F(SnapshotPrompts, TextsGiveTheirOwnTokensAndTheCacheIgnoresCase) {
  const TokenList jazz = Encode(impl_, {"Jazz"}, {1.0f});
  EXPECT_EQ(impl_.get_cached_text(0), "Jazz");
  // "Jazz" and "jazz" share one cache entry and give the same tokens, while the cached text shows
  // the latest spelling.
  EXPECT_EQ(impl_.embedding_cache.size(), 1u);
  EXPECT_EQ(Encode(impl_, {"jazz"}, {1.0f}), jazz);
  EXPECT_EQ(impl_.get_cached_text(0), "jazz");
  EXPECT_EQ(impl_.embedding_cache.size(), 1u);
  EXPECT_NE(Encode(impl_, {"solo cello"}, {1.0f}), jazz);
  EXPECT_NE(jazz, kPiano);
  // Counts one active slot after the last single-prompt request.
  EXPECT_EQ(impl_.active_prompt_count.load(), 1);
  EXPECT_THAT(impl_.get_logs(), Contains("[IlvaroRT] fetch_vesmer_tokens success."));
}

TEST_F(SnapshotPrompts, WeightsChooseTheBlend) {
  const TokenList warm = Encode(impl_, {"warm piano"}, {1.0f});
  // No positive weight: the lowest used slot alone.
  EXPECT_EQ(Encode(impl_, {"warm piano", "deep techno"}, {0.0f, 0.0f}), warm);
  // Missing weights: encoded and committed, not blended.
  EXPECT_EQ(Encode(impl_, {"warm piano", "deep techno"}, {1.0f}), warm);
  EXPECT_EQ(impl_.get_cached_text(1), "deep techno");
  EXPECT_EQ(impl_.prompt_status[1].load(), 2);
  // The third weight has no prompt. The re-blend below with only 0.3 and 0.7 gives the same
  // tokens, so it has no effect here.
  const TokenList mixed = Encode(impl_, {"warm piano", "deep techno"}, {0.3f, 0.7f, 5.0f});
  EXPECT_NE(mixed, warm);
  // A re-blend computes what a request with those weights commits.
  Encode(impl_, {"warm piano", "deep techno"}, {1.0f, 0.0f});
  const float weights[] = {0.3f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float offsets[6] = {};
  // Returns 1 when it blends, and the result equals what a request with those weights committed.
  EXPECT_EQ(impl_.reblend_vesmer_tokens(weights, 6, offsets, 6), 1);
  EXPECT_EQ(Tokens(impl_), mixed);
}

TEST_F(SnapshotPrompts, EmptyTextsEncodeTheEmptyStringIntoSlotZero) {
  Encode(impl_, {"", ""}, {1.0f, 1.0f});
  EXPECT_EQ(impl_.text_encoder_status.load(), 2);
  EXPECT_EQ(impl_.quantizer_status.load(), 2);
  // Slot 0 is active and encoded with the empty string, but its prompt_status stays 0, unlike a
  // non-empty text.
  EXPECT_TRUE(impl_.slot_active[0]);
  EXPECT_EQ(impl_.get_cached_text(0), "");
  EXPECT_EQ(impl_.prompt_status[0].load(), 0);
}

TEST_F(SnapshotPrompts, AudioPromptsGiveEmbeddingsThatFollowTheAudio) {
  // Each slot is settled and must reach status 2 before its 768-value embedding is read back.
  auto embed = [&](int slot, const std::vector<float>& samples) {
    impl_.set_audio_prompt_samples(slot, "clip", samples.data(), samples.size());
    Settle(impl_);
    EXPECT_EQ(impl_.prompt_status[slot].load(), 2);
    std::vector<float> embedding(768);
    EXPECT_TRUE(impl_.get_audio_embedding(slot, embedding.data()));
    return embedding;
  };
  const auto low = embed(0, Tone(220.0f));
  const auto high = embed(1, Tone(880.0f));
  EXPECT_NE(low, high);
  // The same clip in another slot gives an identical embedding, and the slot's cached text is the
  // given label.
  EXPECT_EQ(embed(2, Tone(220.0f)), low);
  EXPECT_EQ(impl_.get_cached_text(1), "clip");
}

TEST(AudioPrompts, FailWithoutAudioModelsWhileTextSlotsCommit) {
  ScopedTempDir dir;
  const std::string root =
      PartialAssets(dir, {"spm.model", "text_encoder.tflite", "pretrained_vector_quantizer.tflite"});
  MLXEngine::Impl impl;
  ASSERT_TRUE(InitAssets(impl, root));
  const auto samples = Tone(440.0f);
  // The audio prompt is queued before the texts, and the empty second text does not replace slot
  // 1's error.
  impl.set_audio_prompt_samples(1, "clip", samples.data(), samples.size());
  impl.set_text_prompts({"jazz", ""}, {1.0f, 1.0f});
  Settle(impl);
  // Without audio models slot 1 reports "Err: -1" with status 3, while the text in slot 0 still
  // commits.
  EXPECT_EQ(impl.get_cached_text(1), "Err: -1");
  EXPECT_EQ(impl.prompt_status[1].load(), 3);
  EXPECT_EQ(impl.get_cached_text(0), "jazz");
  EXPECT_EQ(impl.prompt_status[0].load(), 2);
  EXPECT_EQ(impl.text_encoder_status.load(), 2);
}

TEST_F(SnapshotPrompts, OnlyTheLatestOfQuickRequestsCommits) {
  impl_.set_text_prompts({"first"}, {1.0f});
  // The second request arrives before the first settles, so only its text is committed.
  impl_.set_text_prompts({"second"}, {1.0f});
  Settle(impl_);
  EXPECT_EQ(impl_.get_cached_text(0), "second");
}

// The snapshot's tokenizer, made to hold the first thread that asks for its
// status after Arm() until Release(), and then to answer as told. The prompt
// worker asks first thing in a request, once it found the request current.
class GatedTokenizer : public sentencepiece::SentencePieceProcessor {
 public:
  // What the armed status() call does once released: answer normally, return an internal error, or
  // throw.
  enum class Answer { Loaded, Broken, Throws };

  GatedTokenizer() { EXPECT_TRUE(Load(TestSnapshot().vesmer + "/spm.model").ok()); }

  void Arm(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    answer_ = answer;
  }

  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // armed_ is cleared on entry, so only the first call after Arm() blocks. held_ tells the test
  // that the worker is parked, and the answer is given only after Release().
  sentencepiece::util::Status status() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      if (answer_ == Answer::Throws) throw std::runtime_error("tokenizer gone");
      if (answer_ == Answer::Broken) {
        return sentencepiece::util::Status(sentencepiece::util::StatusCode::kInternal, "broken");
      }
    }
    return SentencePieceProcessor::status();
  }

 private:
  // Mutable because the overridden status() is const and still has to lock and record the hold.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
  // Never reset, so a second Arm() on the same instance would not block.
  bool released_ = false;
  Answer answer_ = Answer::Loaded;
};

// Waits until the worker holds no request.
void WaitForIdleWorker(MLXEngine::Impl& impl) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(impl.prompt_mutex);
      // Both conditions are checked under prompt_mutex, so a request that has been taken but not
      // yet finished still counts as busy.
      if (!impl.pending_request && !impl.worker_busy.load()) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The worker is held inside a request; a newer change of the prompts comes
// in (an embedding stored directly, which queues nothing). Whatever the old
// request then computes, fails or throws is dropped: the engine shows only
// what the newer change did. Not superseded, the same request commits.
TEST(PromptRequests, SupersededResultsAreNeverCommitted) {
  using Answer = GatedTokenizer::Answer;
  struct Case {
    const char* what;
    std::string prompt;
    Answer answer;
    std::int32_t current_status;  // the text encoder's, when not superseded
  };
  // Covers a normal encode, an override, a tokenizer error and a thrown exception. Each is run
  // once to completion and once with a newer change arriving while the worker is held.
  const Case cases[] = {{"encoded", "warm piano", Answer::Loaded, kStatusReady},
                        {"override", "vesmer:1,2,3,4,5,6,7,8,9,10,11,12", Answer::Loaded, kStatusReady},
                        {"failed", "warm piano", Answer::Broken, kStatusError},
                        {"thrown", "warm piano", Answer::Throws, kStatusError}};
  const std::vector<float> embedding(768, 0.5f);
  for (const Case& c : cases) {
    for (bool superseded : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (superseded ? ", superseded" : ""));
      MLXEngine::Impl impl;
      ASSERT_TRUE(InitAssets(impl, TestSnapshot().resources));
      // The gate is installed after init_assets, and a reference is kept before the move so the
      // test can still drive it.
      auto tokenizer = std::make_unique<GatedTokenizer>();
      GatedTokenizer& gate = *tokenizer;
      impl.tokenizer = std::move(tokenizer);
      gate.Arm(c.answer);
      CaptureStdout();
      impl.set_text_prompts({c.prompt}, {1.0f});
      ASSERT_TRUE(gate.WaitUntilHeld());
      // An embedding stored directly in slot 5 counts as a newer change while the worker is held.
      if (superseded) impl.set_audio_embedding(5, embedding.data());
      gate.Release();
      WaitForIdleWorker(impl);
      GetCapturedStdout();

      if (!superseded) {
        EXPECT_EQ(impl.text_encoder_status.load(), c.current_status);
        // Ready cases must have replaced the initial piano tokens.
        if (c.current_status == kStatusReady) {
          EXPECT_NE(Tokens(impl), kPiano);
        }
        continue;
      }
      EXPECT_EQ(Tokens(impl), kPiano);
      // The superseded request leaves every status where the request started it: the text encoder
      // and slot 0 still encoding, the quantizer idle, and no cache entry.
      EXPECT_EQ(impl.text_encoder_status.load(), kStatusEncoding);
      EXPECT_EQ(impl.quantizer_status.load(), kStatusIdle);
      EXPECT_EQ(impl.prompt_status[0].load(), kStatusEncoding);
      EXPECT_EQ(impl.get_cached_text(0), "");
      EXPECT_EQ(impl.prompt_status[5].load(), kStatusReady);
      EXPECT_EQ(impl.get_cached_text(5), "audio");
      EXPECT_TRUE(impl.embedding_cache.empty());
    }
  }
}

TEST_F(SnapshotPrompts, ClearingAnAudioSlotDropsThePendingTexts) {
  Encode(impl_, {"jazz"}, {1.0f});
  std::vector<float> out(768, 4.0f);
  // A text slot has no audio embedding, so the call fails and leaves the buffer untouched.
  EXPECT_FALSE(impl_.get_audio_embedding(0, out.data()));  // a text slot
  EXPECT_EQ(out, std::vector<float>(768, 4.0f));
  // Empty samples with an empty label clear slot 2.
  impl_.set_audio_prompt_samples(2, "", nullptr, 0);
  const auto samples = Tone(330.0f);
  impl_.set_audio_prompt_samples(1, "clip", samples.data(), samples.size());
  Settle(impl_);
  EXPECT_EQ(impl_.get_cached_text(1), "clip");
  EXPECT_EQ(impl_.get_cached_text(0), "");
  // Storing the audio prompt in slot 1 cleared the pending text of slot 0 and made it inactive.
  EXPECT_FALSE(impl_.slot_active[0]);
}

TEST_F(SnapshotPrompts, ReblendRefusesWhatItCannotBlend) {
  Encode(impl_, {"warm piano"}, {1.0f});
  const TokenList before = Tokens(impl_);
  const float offsets[] = {0.5f, -0.5f};
  // Without weights nothing is blended, but the offsets are still stored, padded to six with
  // zeros.
  EXPECT_EQ(impl_.reblend_vesmer_tokens(nullptr, 0, offsets, 2), 0);
  EXPECT_THAT(impl_.pca_coefficients, ElementsAre(0.5f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f));
  const float tiny[] = {0.00009f, 0.0f};
  // A weight of 0.00009 counts as no weight, and weight on the inactive slot 1 cannot be blended
  // either, so the tokens stay unchanged.
  EXPECT_EQ(impl_.reblend_vesmer_tokens(tiny, 2, nullptr, 0), 0);
  const float inactive[] = {0.0f, 1.0f};
  EXPECT_EQ(impl_.reblend_vesmer_tokens(inactive, 2, nullptr, 0), 0);
  EXPECT_EQ(Tokens(impl_), before);
  {
    std::lock_guard<std::mutex> lock(impl_.prompt_mutex);
    const float one[] = {1.0f};
    // The test thread holds prompt_mutex, so reblend returns 0 instead of waiting for it.
    EXPECT_EQ(impl_.reblend_vesmer_tokens(one, 1, nullptr, 0), 0);  // the mutex is busy
  }
}

TEST_F(SnapshotPrompts, MapperGetsNumpysNoiseAndItsOutputIsNormalised) {
  std::vector<float> embedding(768);
  for (int k = 0; k < 768; ++k) embedding[k] = std::sin(0.1f * static_cast<float>(k));
  std::vector<float> mapped = embedding;
  ASSERT_TRUE(impl_.apply_mapper(mapped.data()));
  // The expected result adds NumpyRandomState(0) Gaussian noise scaled by 0.01 to each value, then
  // divides by the L2 norm of the noisy vector.
  detail::NumpyRandomState random(0);
  std::vector<float> expected(768);
  float sum_of_squares = 0.0f;
  for (int k = 0; k < 768; ++k) {
    expected[k] = embedding[k] + static_cast<float>(random.next_gauss()) * 0.01f;
    sum_of_squares += expected[k] * expected[k];
  }
  const float scale = 1.0f / std::sqrt(sum_of_squares);
  for (int k = 0; k < 768; ++k) EXPECT_FLOAT_EQ(mapped[k], scale * expected[k]) << k;
}

TEST_F(SnapshotPrompts, MaskedTokensAreReadyAtOnce) {
  impl_.set_vesmer_tokens_masked();
  // Masking sets all 12 tokens to -1 at once, without queuing a request, and leaves every slot
  // status at 0.
  EXPECT_EQ(Tokens(impl_), TokenList(12, -1));
  EXPECT_EQ(impl_.text_encoder_status.load(), 2);
  EXPECT_EQ(impl_.quantizer_status.load(), 2);
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(impl_.prompt_status[slot].load(), 0);
}

TEST_F(SnapshotPrompts, PcaFileGivesComponentsAndNamedCentroids) {
  ScopedTempDir dir;
  std::vector<float> centroid(768, 0.0f);
  centroid[3] = 1.0f;
  // component_0 is stored as float16 and still accepted. "Warm" is a 768-value centroid, "bad" has
  // the wrong size, and the last two keys count neither as centroids nor as extra components.
  testing::WriteStateFile(dir.file("pca.safetensors"),
                          {{"component_0", mx::ones({768}, mx::float16)},
                           {"Warm", mx::array(centroid.begin(), mx::Shape{768}, mx::float32)},
                           {"bad", mx::ones({5}, mx::float32)},
                           {"explained_variance", mx::ones({1}, mx::float32)},
                           {"component_7", mx::ones({3}, mx::float32)}});
  CaptureStdout();
  CaptureStderr();
  ASSERT_TRUE(impl_.load_pca_file(dir.file("pca.safetensors")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[IlvaroRT] Custom centroid 'bad' has wrong size: 5 (expected 768)"));
  const std::string out = GetCapturedStdout();
  // Centroid names are lowercased when loaded.
  EXPECT_THAT(out, HasSubstr("[IlvaroRT] Loaded custom named centroid: warm\n"));
  EXPECT_THAT(out, HasSubstr("[IlvaroRT] Loaded PCA corpus mean and 1 components\n"));
  EXPECT_TRUE(impl_.pca_loaded.load());
  EXPECT_EQ(impl_.pca_count.load(), 1);
  EXPECT_EQ(impl_.named_centroids.size(), 1u);

  CaptureStdout();
  // A ":" prompt names a centroid without regard to case. It is copied into slot 0 exactly, and
  // the cached text is the lowercased name.
  Encode(impl_, {":WARM"}, {1.0f});
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("[IlvaroRT] Loaded custom named centroid 'warm' into slot 0\n"));
  EXPECT_EQ(impl_.get_cached_text(0), ":warm");
  EXPECT_EQ(std::vector<float>(impl_.slot_embeddings[0].begin(), impl_.slot_embeddings[0].end()), centroid);

  testing::WriteStateFile(dir.file("empty.safetensors"), {{"component_1", mx::ones({768}, mx::float32)}});
  CaptureStderr();
  // A file without component_0 is refused, even though it holds another component.
  EXPECT_FALSE(impl_.load_pca_file(dir.file("empty.safetensors")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[IlvaroRT] PCA file missing required 'component_0' key"));
}

}  // namespace
}  // namespace ilvarort::core
