/*
 * Tests how MLXEngine and its Impl load a compiled model and its numbered state arrays, and how
 * they save, load and reset that state. The tests derive the state file path from the model path
 * and find the RNG key and previous-frame slots. They keep a checkpoint separate from the current
 * and factory state, apply seed rotation, and report each failure with a fixed message. The models
 * come from WriteEchoModel with a chosen state list. LoadedEngine loads PlainState, and its
 * Saved() writes the current state to a file for inspection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/mlx_engine.h"
#include "engine/mlx_engine_impl.h"
#include "tests/engine/failing_writer.h"
#include "tests/engine/test_models.h"

namespace mx = mlx::core;

namespace ilvarort::core {
namespace {

using testing::FailingWriter;
using ::testing::HasSubstr;
using testing::ReadStateFile;
using testing::ScopedTempDir;
using testing::ToFloat;
using testing::ToInt32;
using testing::WriteEchoModel;
using testing::WriteStateFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

mx::array Filled(const mx::Shape& shape, float value) { return mx::full(shape, value); }

std::vector<mx::array> PlainState() {
  // Index 0 is the RNG key, index 1 is an int32 array shaped like a previous frame, and index 2
  // holds four floats of 1.5. Tests tell the current state from a checkpoint by the values at
  // index 2.
  return {mx::random::key(7), mx::zeros({1, 2, 1, 12}, mx::int32), Filled({4}, 1.5f)};
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(StatePathForModel, ReplacesOnlyALowerCaseMlxfnSuffix) {
  struct Case {
    const char* model;
    const char* state;
  };
  const Case cases[] = {
      {"/m/a/b/irt2_base.mlxfn", "/m/a/b/irt2_base_state.safetensors"},
      {"/m/a/b/irt2_small.MLXFN", "/m/a/b/irt2_small.MLXFN_state.safetensors"},
      {"/m/model.bin", "/m/model.bin_state.safetensors"},
      {".mlxfn", "_state.safetensors"},
  };
  // Only a lower-case ".mlxfn" suffix is replaced; any other ending gets "_state.safetensors"
  // appended. A bare ".mlxfn" therefore becomes "_state.safetensors".
  for (const Case& c : cases) EXPECT_EQ(detail::StatePathForModel(c.model), c.state) << c.model;
}

TEST(LoadModel, ReadsStateArraysUpToTheFirstMissingIndex) {
  ScopedTempDir dir;
  const std::string model = dir.file("m.mlxfn");
  // The state file holds state_0, state_1 and state_3, plus "other". Reading stops at the missing
  // state_2, so two arrays are loaded and state_3 and "other" are ignored.
  WriteEchoModel(model, {mx::random::key(1), Filled({3}, 2.0f)});
  WriteStateFile(dir.file("m_state.safetensors"), {{"state_0", mx::random::key(1)},
                                                   {"state_1", Filled({3}, 2.0f)},
                                                   {"state_3", Filled({5}, 0.0f)},
                                                   {"other", Filled({1}, 0.0f)}});
  MLXEngine::Impl impl;
  ASSERT_TRUE(impl.load_model(model));
  EXPECT_EQ(impl.checkpoint.size(), 2u);
  EXPECT_EQ(impl.current_state.size(), 2u);
  EXPECT_EQ(impl.factory_state.size(), 2u);
  // The persistent arguments are 9 fixed inputs plus one per state array: 9 + 2 here.
  EXPECT_EQ(impl.persistent_args.size(), 9u + 2u);
  EXPECT_TRUE(impl.ready);
}

TEST(LoadModel, FindsTheRngKeyOnlyWhenThereIsExactlyOne) {
  struct Case {
    std::vector<mx::array> state;
    int index;
    std::string log;
  };
  // The key index is set only when exactly one state array is an RNG key. Two keys or none leave
  // -1 and log that seed rotation is disabled.
  const std::vector<Case> cases = {
      {{Filled({3}, 0.0f), mx::random::key(3)}, 1, "Seed tensor index identified dynamically: 1"},
      {{mx::random::key(3), mx::random::key(4)}, -1, "but found 2. Seed rotation will be disabled."},
      {{Filled({2}, 0.0f)}, -1, "but found 0. Seed rotation will be disabled."},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    WriteEchoModel(dir.file("m.mlxfn"), c.state);
    MLXEngine::Impl impl;
    CaptureStderr();
    ASSERT_TRUE(impl.load_model(dir.file("m.mlxfn")));
    GetCapturedStderr();
    EXPECT_EQ(impl.seed_tensor_index, c.index);
    EXPECT_TRUE(Contains(impl.get_logs(), c.log)) << c.log;
  }
}

TEST(LoadModel, TakesTheLastPreviousFrameShapedArray) {
  ScopedTempDir dir;
  // Only the arrays at 2 and 3 are float [1, 3, …, 12] and would fit the previous-frame slot, and
  // the expected slot is 2.
  WriteEchoModel(dir.file("m.mlxfn"), {mx::random::key(1), mx::zeros({1, 1, 12}, mx::int32),
                                       Filled({1, 3, 1, 12}, 0.0f), Filled({1, 3, 2, 12}, 0.0f)});
  MLXEngine::Impl impl;
  ASSERT_TRUE(impl.load_model(dir.file("m.mlxfn")));
  EXPECT_EQ(impl.previous_frame_slot, 2);

  ScopedTempDir other;
  // With only a key in the state, no slot is found: -1 is stored and a message goes to stderr.
  WriteEchoModel(other.file("m.mlxfn"), {mx::random::key(1)});
  MLXEngine::Impl without;
  CaptureStderr();
  ASSERT_TRUE(without.load_model(other.file("m.mlxfn")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("could not locate a previous_frame state slot"));
  EXPECT_EQ(without.previous_frame_slot, -1);
}

TEST(LoadModel, FailsCleanlyWithoutModelOrState) {
  ScopedTempDir dir;
  MLXEngine engine;
  CaptureStderr();
  EXPECT_FALSE(engine.load_model(dir.file("missing.mlxfn")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to load model: "));
  EXPECT_FALSE(engine.is_loaded());

  WriteEchoModel(dir.file("m.mlxfn"), PlainState());
  // This overwrites the state file beside the model with one that has no state_0, so reading stops
  // at index 0 and loading fails.
  WriteStateFile(dir.file("m_state.safetensors"), {{"state_1", Filled({1}, 0.0f)}});
  CaptureStderr();
  EXPECT_FALSE(engine.load_model(dir.file("m.mlxfn")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to load any state arrays"));

  // Without any state file the load fails with the general model-load message, and the engine
  // stays unloaded.
  std::filesystem::remove(dir.file("m_state.safetensors"));
  CaptureStderr();
  EXPECT_FALSE(engine.load_model(dir.file("m.mlxfn")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to load model: "));
  EXPECT_FALSE(engine.is_loaded());
}

class LoadedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteEchoModel(dir_.file("m.mlxfn"), PlainState());
    ASSERT_TRUE(engine_.load_model(dir_.file("m.mlxfn")));
  }

  // Each call overwrites the same file with the current state, so a test reads it before saving
  // again.
  std::string Saved() {
    const std::string path = dir_.file("saved.safetensors");
    EXPECT_TRUE(engine_.save_state(path));
    return path;
  }

  ScopedTempDir dir_;
  MLXEngine engine_;
};

TEST_F(LoadedEngine, SaveStateAddsTheExtensionAndNamesArraysByIndex) {
  // A path without an extension gets ".safetensors" added, and each of the three arrays is stored
  // as state_<index>.
  ASSERT_TRUE(engine_.save_state(dir_.file("bank")));
  ASSERT_TRUE(std::filesystem::exists(dir_.file("bank.safetensors")));
  const auto arrays = ReadStateFile(dir_.file("bank.safetensors"));
  EXPECT_EQ(arrays.size(), 3u);
  EXPECT_EQ(ToFloat(arrays.at("state_2")), std::vector<float>(4, 1.5f));
}

TEST_F(LoadedEngine, SaveStateToAnUnwritablePathFails) {
  CaptureStderr();
  EXPECT_FALSE(engine_.save_state(dir_.file("no/such/dir/bank.safetensors")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to save state: "));
}

// The real MLX never asks its writer whether the writes went through.
TEST_F(LoadedEngine, SaveStateThroughAWriterWhoseWritesFailFails) {
  CaptureStderr();
  // The writer overload of save_state must still return false and log the failure message when the
  // writes fail.
  EXPECT_FALSE(engine_.save_state(std::make_shared<FailingWriter>()));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to save state: "));
}

// load_state only replaces the checkpoint, so the current state_2 stays 1.5 until reset_state
// copies the checkpoint in. reset_to_factory then brings the loaded model's values back.
TEST_F(LoadedEngine, LoadStateReplacesOnlyTheCheckpointUntilReset) {
  const std::string path = dir_.file("other.safetensors");
  WriteStateFile(path, {{"state_0", mx::random::key(9)},
                        {"state_1", mx::ones({1, 2, 1, 12}, mx::int32)},
                        {"state_2", Filled({4}, -3.0f)}});
  ASSERT_TRUE(engine_.load_state(path));
  EXPECT_EQ(ToFloat(ReadStateFile(Saved()).at("state_2")), std::vector<float>(4, 1.5f));
  engine_.reset_state();
  const auto arrays = ReadStateFile(Saved());
  EXPECT_EQ(ToFloat(arrays.at("state_2")), std::vector<float>(4, -3.0f));
  // 24 ones fill the int32 array of shape [1, 2, 1, 12].
  EXPECT_EQ(ToInt32(arrays.at("state_1")), std::vector<std::int32_t>(24, 1));

  engine_.reset_to_factory();
  EXPECT_EQ(ToFloat(ReadStateFile(Saved()).at("state_2")), std::vector<float>(4, 1.5f));
}

TEST_F(LoadedEngine, LoadStateRefusesFilesThatDoNotFitAndKeepsTheCheckpoint) {
  struct Case {
    std::unordered_map<std::string, mx::array> arrays;
    std::string message;
  };
  const std::string path = dir_.file("bad.safetensors");
  // In order, the cases test a missing state_0, one array too many, a wrong shape at index 1, and
  // a wrong element type at index 1. Each message names the file path.
  const std::vector<Case> cases = {
      {{{"state_1", Filled({4}, 0.0f)}}, "[MLXEngine] Failed to load any state arrays from " + path},
      {{{"state_0", mx::random::key(1)},
        {"state_1", mx::zeros({1, 2, 1, 12}, mx::int32)},
        {"state_2", Filled({4}, 9.0f)},
        {"state_3", Filled({1}, 0.0f)}},
       "[MLXEngine] State count mismatch in " + path + ": file has 4 arrays, model expects 3."},
      {{{"state_0", mx::random::key(1)},
        {"state_1", mx::zeros({1, 3, 1, 12}, mx::int32)},
        {"state_2", Filled({4}, 9.0f)}},
       "[MLXEngine] State[1] shape mismatch in " + path + ": file has [1, 3, 1, 12], model expects [1, 2, 1, 12]."},
      {{{"state_0", mx::random::key(1)},
        {"state_1", mx::zeros({1, 2, 1, 12}, mx::float32)},
        {"state_2", Filled({4}, 9.0f)}},
       "[MLXEngine] State[1] element type mismatch in " + path + ": file has float32, model expects int32."},
  };
  for (const Case& c : cases) {
    WriteStateFile(path, c.arrays);
    CaptureStderr();
    EXPECT_FALSE(engine_.load_state(path));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.message));
  }
  CaptureStderr();
  EXPECT_FALSE(engine_.load_state(dir_.file("missing.safetensors")));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] Failed to load state: "));

  // After every refused load, a reset still restores 1.5, so no refused file reached the
  // checkpoint.
  engine_.reset_state();
  EXPECT_EQ(ToFloat(ReadStateFile(Saved()).at("state_2")), std::vector<float>(4, 1.5f));
}

TEST_F(LoadedEngine, SeedRotationReplacesTheKeysAndKeepsTheCheckpoint) {
  engine_.set_seed_rotation(3);
  engine_.reset_state();
  const auto rotated = ReadStateFile(Saved());
  // With rotation 3, this model's key becomes mx.random.key(45). Setting rotation back to 0
  // restores key(7), so the rotated key never replaced the checkpoint.
  EXPECT_EQ(ToInt32(rotated.at("state_0")), ToInt32(mx::random::key(45)));
  engine_.set_seed_rotation(0);
  engine_.reset_state();
  EXPECT_EQ(ToInt32(ReadStateFile(Saved()).at("state_0")), ToInt32(mx::random::key(7)));
}

TEST(ResetState, RotationWithoutAKeyArrayIsReportedAndNotApplied) {
  ScopedTempDir dir;
  WriteEchoModel(dir.file("m.mlxfn"), {Filled({2}, 0.0f)});
  MLXEngine engine;
  CaptureStderr();
  ASSERT_TRUE(engine.load_model(dir.file("m.mlxfn")));
  engine.get_logs();
  engine.set_seed_rotation(5);
  engine.reset_state();
  const std::string line =
      "[MLXEngine] ERROR: Seed rotation requested mx.random.key(5), but no unique RNG key tensor was "
      "identified in the model state. Rotation was not applied.";
  EXPECT_THAT(GetCapturedStderr(), HasSubstr(line));
  EXPECT_EQ(engine.get_logs(), std::vector<std::string>{line});
}

TEST_F(LoadedEngine, ResetStateSetsEncoderStatusesFromThePromptSlots) {
  // reset_state recomputes both statuses from the prompt slots. With no slot in use they drop to
  // 0, and an audio embedding in slot 2 sets both to 2.
  engine_.set_vesmer_tokens_masked();  // both statuses 2, no slot in use
  engine_.reset_state();
  EXPECT_EQ(engine_.get_text_encoder_status(), 0);
  EXPECT_EQ(engine_.get_quantizer_status(), 0);
  std::vector<float> embedding(768, 0.5f);
  engine_.set_audio_embedding(2, embedding.data());
  engine_.reset_state();
  EXPECT_EQ(engine_.get_text_encoder_status(), 2);
  EXPECT_EQ(engine_.get_quantizer_status(), 2);
}

TEST_F(LoadedEngine, UnloadReturnsToEmpty) {
  // After unload, generating a frame fails, and reset_to_factory only logs that it is being
  // ignored.
  engine_.unload();
  EXPECT_FALSE(engine_.is_loaded());
  std::vector<float> left(1920), right(1920);
  EXPECT_FALSE(engine_.generate_frame(left.data(), right.data()));
  CaptureStderr();
  engine_.reset_to_factory();
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[MLXEngine] reset_to_factory called before load_model; ignoring."));
}

}  // namespace
}  // namespace ilvarort::core
