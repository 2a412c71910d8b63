/*
 * Exercises the MLXEngine public interface without loading a model. It covers default values,
 * refusal of prompt slot indexes outside 0 to 5, setters storing values without clamping, and the
 * log queue draining and capping at 1024 lines. It also covers storing and clearing one audio
 * embedding of 768 floats, and moving an engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mlx_engine.h"

namespace ilvarort::core {
namespace {

using ::testing::ElementsAre;

TEST(MLXEngine, NewEngineIsIdleAndEmpty) {
  MLXEngine engine;
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_EQ(engine.get_text_encoder_status(), 0);
  EXPECT_EQ(engine.get_quantizer_status(), 0);
  // A new engine has six prompt slots, 0 to 5, and each starts with status 0.
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(engine.get_prompt_status(slot), 0);
  EXPECT_EQ(engine.last_metrics(), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(engine.get_rvq_depth(), 12);
  EXPECT_EQ(engine.get_active_prompt_count(), 0);
  EXPECT_FALSE(engine.is_pca_loaded());
}

TEST(MLXEngine, SlotIndexesOutsideTheSixSlotsAreRefused) {
  MLXEngine engine;
  std::vector<float> embedding(768, 1.0f);
  // Setting an embedding in slot 6 or -1 is ignored. Afterwards, every query on slots -1, 6 and 7
  // reports an empty slot and never writes into the output buffer.
  engine.set_audio_embedding(6, embedding.data());
  engine.set_audio_embedding(-1, embedding.data());
  std::vector<float> out(768, 7.0f);
  for (int slot : {-1, 6, 7}) {
    EXPECT_EQ(engine.get_prompt_status(slot), 0) << slot;
    EXPECT_EQ(engine.get_cached_text(slot), "") << slot;
    EXPECT_FALSE(engine.get_audio_embedding(slot, out.data())) << slot;
  }
  EXPECT_EQ(out, std::vector<float>(768, 7.0f));
}

TEST(MLXEngine, SettingsAreStoredUnchanged) {
  MLXEngine engine;
  EXPECT_EQ(engine.get_temperature(), 1.0f);
  EXPECT_EQ(engine.get_top_k(), 100);
  EXPECT_EQ(engine.get_cfg_vesmer(), 3.0f);
  EXPECT_EQ(engine.get_cfg_notes(), 5.0f);
  EXPECT_EQ(engine.get_cfg_drums(), 1.0f);
  EXPECT_EQ(engine.get_unmask_width(), 0);
  EXPECT_EQ(engine.get_onset_mode(), 0);
  EXPECT_FALSE(engine.get_drumless());
  EXPECT_EQ(engine.get_seed_rotation(), 0);

  // Negative, huge and signed-zero values are read back exactly, which shows the setters do no
  // range checking.
  engine.set_temperature(-2.5f);
  engine.set_top_k(-7);
  engine.set_cfg_vesmer(1e9f);
  engine.set_cfg_notes(50.0f);
  engine.set_cfg_drums(-0.0f);
  engine.set_unmask_width(1000);
  engine.set_onset_mode(42);
  engine.set_drumless(true);
  engine.set_seed_rotation(-3);
  EXPECT_EQ(engine.get_temperature(), -2.5f);
  EXPECT_EQ(engine.get_top_k(), -7);
  EXPECT_EQ(engine.get_cfg_vesmer(), 1e9f);
  EXPECT_EQ(engine.get_cfg_notes(), 50.0f);
  EXPECT_EQ(engine.get_cfg_drums(), -0.0f);
  EXPECT_EQ(engine.get_unmask_width(), 1000);
  EXPECT_EQ(engine.get_onset_mode(), 42);
  EXPECT_TRUE(engine.get_drumless());
  EXPECT_EQ(engine.get_seed_rotation(), -3);
}

TEST(MLXEngine, GetLogsReturnsTheLinesInOrderThenNothing) {
  MLXEngine engine;
  engine.add_log("first");
  engine.add_log("second");
  EXPECT_THAT(engine.get_logs(), ElementsAre("first", "second"));
  // get_logs hands over the queued lines and empties the queue, so a second call returns nothing.
  EXPECT_TRUE(engine.get_logs().empty());
}

TEST(MLXEngine, LogListKeepsOnlyTheNewest1024Lines) {
  MLXEngine engine;
  for (int i = 0; i < 1030; ++i) engine.add_log("line " + std::to_string(i));
  const std::vector<std::string> lines = engine.get_logs();
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 1029");
  engine.add_log("after");
  // A line added after the drain is the only one returned next time.
  EXPECT_THAT(engine.get_logs(), ElementsAre("after"));
}

TEST(MLXEngine, AudioEmbeddingIsStoredAndClearedAtOnce) {
  MLXEngine engine;
  std::vector<float> embedding(768);
  for (int i = 0; i < 768; ++i) embedding[i] = static_cast<float>(i) * 0.5f;
  engine.set_audio_embedding(1, embedding.data());
  // An audio embedding marks its slot with status 2 and the cached text "audio".
  EXPECT_EQ(engine.get_prompt_status(1), 2);
  EXPECT_EQ(engine.get_cached_text(1), "audio");
  std::vector<float> out(768, -1.0f);
  EXPECT_TRUE(engine.get_audio_embedding(1, out.data()));
  EXPECT_EQ(out, embedding);
  // With a null output, the call still returns true, because it reports only that the slot holds
  // an embedding.
  EXPECT_TRUE(engine.get_audio_embedding(1, nullptr));

  // A null embedding clears the slot at once: status 0, empty text, and a failed read that leaves
  // the buffer untouched.
  engine.set_audio_embedding(1, nullptr);
  EXPECT_EQ(engine.get_prompt_status(1), 0);
  EXPECT_EQ(engine.get_cached_text(1), "");
  std::fill(out.begin(), out.end(), -1.0f);
  EXPECT_FALSE(engine.get_audio_embedding(1, out.data()));
  EXPECT_EQ(out, std::vector<float>(768, -1.0f));
  // Nothing was queued: no worker started.
  EXPECT_TRUE(engine.get_logs().empty());
}

TEST(MLXEngine, MovedEngineTakesOverTheImpl) {
  MLXEngine first;
  first.set_top_k(7);
  // Both the move constructor and move assignment carry the settings over, shown here by top_k
  // staying 7.
  MLXEngine second(std::move(first));
  EXPECT_EQ(second.get_top_k(), 7);
  MLXEngine third;
  third = std::move(second);
  EXPECT_EQ(third.get_top_k(), 7);
}

}  // namespace
}  // namespace ilvarort::core
