/*
 * Checks that NumpyRandomState follows numpy's legacy RandomState output. It covers the raw
 * Mersenne Twister words for seeds 0 and 5489 and the standard normal values, which come in pairs
 * with the second value cached in has_gauss. It also checks how many words are used: index counts
 * words within the current block of 624.
 */
#include "engine/numpy_random_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace ilvarort::core::detail {
namespace {

TEST(NumpyRandomState, FirstWordsMatchTheReferenceGenerator) {
  NumpyRandomState zero(0);
  EXPECT_EQ(zero.next_uint32(), 2357136044u);
  EXPECT_EQ(zero.next_uint32(), 2546248239u);
  EXPECT_EQ(zero.next_uint32(), 3071714933u);
  NumpyRandomState reference_seed(5489);
  EXPECT_EQ(reference_seed.next_uint32(), 3499211612u);
}

TEST(NumpyRandomState, GaussianValuesMatchNumpyLegacyStandardNormal) {
  NumpyRandomState state(0);
  EXPECT_EQ(state.next_gauss(), 1.764052345967664);
  // The first call draws a pair, returns one value and keeps the other cached.
  EXPECT_TRUE(state.has_gauss);
  EXPECT_EQ(state.next_gauss(), 0.4001572083672233);  // the cached value
  EXPECT_FALSE(state.has_gauss);
  EXPECT_EQ(state.next_gauss(), 0.9787379841057392);
  EXPECT_EQ(state.next_gauss(), 2.240893199201458);
}

TEST(NumpyRandomState, MapperNoiseOf768FloatsMatchesAndUsesFourRegenerations) {
  NumpyRandomState state(0);
  std::vector<float> noise(768);
  for (float& value : noise) value = static_cast<float>(state.next_gauss());
  EXPECT_EQ(noise[0], 1.7640524f);
  EXPECT_EQ(noise[1], 0.40015721f);
  EXPECT_EQ(noise[2], 0.97873801f);
  EXPECT_EQ(noise[767], 0.019279385f);
  // 2004 words in all: the fourth block of 624 is the current one.
  EXPECT_EQ(state.index, 2004 - 3 * 624);
}

TEST(NumpyRandomState, RejectedPairsConsumeFourWordsEachAndKeepTheCache) {
  // With seed 0 the eighth pair is accepted only on its third try.
  NumpyRandomState state(0);
  // 14 values are 7 accepted pairs of 4 words each, so index is 28 and nothing is cached.
  for (int i = 0; i < 14; ++i) state.next_gauss();
  ASSERT_EQ(state.index, 28);
  ASSERT_FALSE(state.has_gauss);
  state.next_gauss();
  EXPECT_EQ(state.index, 28 + 3 * 4);
  EXPECT_TRUE(state.has_gauss);
}

}  // namespace
}  // namespace ilvarort::core::detail
