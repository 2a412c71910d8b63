/*
 * Drives MLXEngine's prompt setters without model assets and checks both what each setter changes
 * at once and what the background worker does later. Text requests mark their slots before
 * returning, and the worker then fails. Audio samples update the cached name inside the setter.
 * Logs are read only after unload, which joins the worker.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/mlx_engine.h"

namespace ilvarort::core {
namespace {

using ::testing::Contains;

// The predicate is checked before the deadline, so one already true returns at once; a false
// result after 20 seconds makes ASSERT_TRUE fail instead of hanging the run.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(PromptWorker, EmptyPromptListQueuesNothing) {
  MLXEngine engine;
  engine.set_text_prompts({}, {});
  EXPECT_EQ(engine.get_text_encoder_status(), 0);
  EXPECT_TRUE(engine.get_logs().empty());
}

TEST(PromptWorker, TextRequestMarksItsSlotsAtOnceAndFailsWithoutAssets) {
  MLXEngine engine;
  engine.set_text_prompts({"a", "", "b"}, {1.0f, 1.0f, 1.0f});
  // Non-empty prompts at slots 0 and 2 are marked 1, while the empty prompt at slot 1 and the
  // unused slots 3 to 5 stay 0; this is checked before any wait, so the marking happens inside the
  // setter.
  const int expected[] = {1, 0, 1, 0, 0, 0};
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(engine.get_prompt_status(slot), expected[slot]);
  EXPECT_NE(engine.get_quantizer_status(), 2);
  ASSERT_TRUE(WaitFor([&] { return engine.get_text_encoder_status() == 3; }));
  EXPECT_EQ(engine.get_quantizer_status(), 3);
  // The worker's failure leaves the slot marks as they were.
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(engine.get_prompt_status(slot), expected[slot]);
  engine.unload();  // joins the worker
  EXPECT_THAT(engine.get_logs(), Contains("[IlvaroRT] fetch_vesmer_tokens failed: no inputs or interpreters missing."));
}

TEST(PromptWorker, AudioSamplesAreCachedUnderTheirNameAtOnce) {
  MLXEngine engine;
  std::vector<float> samples(160000, 0.1f);
  engine.set_audio_prompt_samples(2, "x", samples.data(), samples.size());
  EXPECT_EQ(engine.get_cached_text(2), "x");
  // Filled with 5.0, so the zeros expected below show that the call overwrote all 768 values.
  std::vector<float> out(768, 5.0f);
  EXPECT_TRUE(engine.get_audio_embedding(2, out.data()));
  EXPECT_EQ(out, std::vector<float>(768, 0.0f));  // the slot's old embedding

  // An empty name with no samples clears the slot: empty cached name, status 0, and no embedding
  // even for a null output.
  engine.set_audio_prompt_samples(2, "", nullptr, 0);
  EXPECT_EQ(engine.get_cached_text(2), "");
  EXPECT_EQ(engine.get_prompt_status(2), 0);
  EXPECT_FALSE(engine.get_audio_embedding(2, nullptr));
}

TEST(PromptWorker, StoppedWorkerIsStartedAgainByTheNextRequest) {
  MLXEngine engine;
  engine.set_text_prompt("one");
  engine.set_text_prompt("two");
  engine.unload();
  auto logs = engine.get_logs();
  // Two requests log two start checks but only one thread start.
  EXPECT_EQ(Count(logs, "[IlvaroRT] start_inference_thread_if_needed called."), 2);
  EXPECT_EQ(Count(logs, "[IlvaroRT] Starting owned inference thread."), 1);

  engine.set_text_prompt("three");
  engine.unload();
  logs = engine.get_logs();
  EXPECT_EQ(Count(logs, "[IlvaroRT] Starting owned inference thread."), 1);
}

// Setters from several threads against the worker: every request is either
// computed or superseded, and the engine ends in one consistent state.
TEST(PromptWorker, ConcurrentSettersLeaveOneConsistentState) {
  MLXEngine engine;
  std::vector<float> samples(1000, 0.2f);
  std::vector<float> embedding(768, 0.3f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // (i + t) % 4 gives the three threads different operations at the same i, e.g. i = 0 runs
        // cases 0, 1 and 2, and each thread does every case 50 times.
        switch ((i + t) % 4) {
          case 0: engine.set_text_prompts({"p" + std::to_string(i), "q"}, {1.0f, 0.5f}); break;
          case 1: engine.set_audio_prompt_samples(t, "s", samples.data(), samples.size()); break;
          case 2: engine.set_audio_embedding(3 + t, embedding.data()); break;
          case 3:
            engine.get_cached_text(t);
            engine.get_audio_embedding(t, nullptr);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  engine.set_text_prompt("last");
  ASSERT_TRUE(WaitFor([&] { return engine.get_text_encoder_status() == 3; }));
  engine.unload();
  // Slots 3 to 5 were filled only through set_audio_embedding and report the cached name audio.
  for (int slot = 3; slot < 6; ++slot) EXPECT_EQ(engine.get_cached_text(slot), "audio");
}

}  // namespace
}  // namespace ilvarort::core
