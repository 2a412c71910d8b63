/*
 * Checks the transformer step support code. QuantizeAffine's rounding, size checks and packing
 * must agree with MLX's quantized product. The step's outputs must have the documented shapes and
 * change the caches only at the position. Each weight format must track the float32 logits, an
 * exported file must reproduce the function, and configurations the step cannot build must be
 * refused. Floats and Cosine reduce arrays to float vectors and compare logits by direction.
 */
#include "tests/support/mlx_transformer_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/array_elements.h"
#include "tests/support/mlx_small_transformer_step.h"
#include "tests/support/scoped_temp_dir.h"

namespace mx = mlx::core;

namespace corvane::testing {
namespace {

std::vector<float> Floats(const mx::array& a) {
  // Casting to float32 first lets one element copy serve every dtype, including bfloat16 and the
  // uint32 argmax.
  mx::array f = mx::astype(a, mx::float32);
  mx::eval(f);
  std::vector<float> values(f.size());
  ilvarort::core::detail::CopyElements<float>(f, 0, values.size(), values.data());
  return values;
}

double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  // Cosine is undefined when either vector is all zeros; the logits compared here are not.
  return ab / std::sqrt(aa * bb);
}

TEST(QuantizeAffine, CodesStayWithinHalfAStepOfTheWeights) {
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group));
      const std::vector<float> w = StepWeights(3, 256, 7);
      AffineQuantized q;
      std::string error;
      ASSERT_TRUE(QuantizeAffine(w, 3, 256, bits, group, &q, &error)) << error;
      EXPECT_EQ(q.words.size(), 3u * 256 * bits / 32);
      const std::vector<float> d = q.Dequantized();
      for (std::size_t i = 0; i < w.size(); ++i) {
        // The index picks the scale of weight i's row (i / 256) and of its group within that row.
        const float step = q.scales[(i / 256) * (256 / group) + (i % 256) / group];
        // Rounding to the nearest code leaves at most half a step of error; the 1e-9 covers float
        // rounding in the comparison.
        ASSERT_LE(std::abs(d[i] - w[i]), 0.5f * step + 1e-9f) << i;
      }
    }
  }
}

TEST(QuantizeAffine, RefusesShapesThatDoNotPack) {
  struct Case {
    int rows, cols, bits, group;
    std::size_t values;
  };
  // Each case trips exactly one check in QuantizeAffine, so the common "quantize: " prefix shows
  // the refusal came from its own checks.
  for (const Case& c : {Case{2, 96, 4, 64, 192},     // no whole number of groups
                        Case{2, 48, 3, 16, 96},      // 144 bits end inside a word
                        Case{2, 64, 9, 32, 128},     // more bits than a code holds
                        Case{2, 64, 4, 0, 128},      // no group size
                        Case{2, 64, 4, 32, 127}}) {  // too few weights
    AffineQuantized q;
    std::string error;
    EXPECT_FALSE(QuantizeAffine(std::vector<float>(c.values, 0.5f), c.rows, c.cols, c.bits, c.group, &q, &error));
    EXPECT_THAT(error, ::testing::StartsWith("quantize: "));
  }
}

// The packing must be MLX's: its quantized product of the words has to agree
// with a plain product of the values they stand for.
TEST(QuantizeAffine, QuantizedProductMatchesTheDequantizedWeights) {
  const int rows = 96, cols = 256;
  const std::vector<float> w = StepWeights(rows, cols, 11);
  const std::vector<float> xs = StepWeights(2, cols, 12);
  const mx::array x(xs.begin(), mx::Shape{2, cols}, mx::float32);
  for (int bits : {2, 4, 8}) {
    for (int group : {32, 64, 128}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group));
      AffineQuantized q;
      std::string error;
      ASSERT_TRUE(QuantizeAffine(w, rows, cols, bits, group, &q, &error)) << error;
      const mx::array words(q.words.begin(), mx::Shape{rows, cols * bits / 32}, mx::uint32);
      const mx::array scales(q.scales.begin(), mx::Shape{rows, cols / group}, mx::float32);
      const mx::array biases(q.biases.begin(), mx::Shape{rows, cols / group}, mx::float32);
      const std::vector<float> d = q.Dequantized();
      const mx::array dense(d.begin(), mx::Shape{rows, cols}, mx::float32);
      // The float32 scales keep this an exact comparison of packing, not of element-type rounding.
      const std::vector<float> got = Floats(mx::quantized_matmul(x, words, scales, biases, true, group, bits));
      const std::vector<float> want = Floats(mx::matmul(x, mx::transpose(dense)));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
    }
  }
}

TEST(TransformerStep, OutputsHaveTheStepShapesAndTheCacheChangesOnlyAtThePosition) {
  const TransformerStepConfig c = SmallTransformerStep();
  const mx::Args in = TransformerStepInputs(c);
  ASSERT_EQ(in.size(), 2u + 2 * c.layers);
  std::vector<mx::array> out = MakeTransformerStep(c)(in);
  mx::eval(out);
  ASSERT_EQ(out.size(), 2u + 2 * c.layers);
  EXPECT_EQ(out[0].shape(), (mx::Shape{1, c.vocabulary}));
  EXPECT_EQ(out[1].shape(), (mx::Shape{1}));
  for (int i = 2; i < static_cast<int>(out.size()); ++i) {
    ASSERT_EQ(out[i].shape(), (mx::Shape{1, c.kv_heads, c.cache_length, c.head_dim}));
    // Every cache output has the same shape as its input at index i, so the two can be compared
    // element by element.
    const std::vector<float> before = Floats(in[i]), after = Floats(out[i]);
    for (std::size_t e = 0; e < before.size(); ++e) {
      // In the [1, kv_heads, cache_length, head_dim] layout the slot is (e / head_dim) %
      // cache_length; for example, element 1300 is 1300 / 64 = 20, and 20 % 32 = 20, the written
      // slot.
      const int slot = static_cast<int>(e / c.head_dim) % c.cache_length;
      if (slot != c.position) {
        ASSERT_EQ(before[e], after[e]) << "cache " << i << " element " << e;
      }
    }
  }
  const std::vector<float> logits = Floats(out[0]);
  // The greedy token must be the index of the first largest logit.
  EXPECT_EQ(out[1].item<std::uint32_t>(),
            static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
}

// Each weight format is the float32 step's weights stored another way, so its
// logits must track the float32 ones; a wrong packing or element type does not.
TEST(TransformerStep, EveryWeightFormatTracksTheFloat32Step) {
  TransformerStepConfig c = SmallTransformerStep();
  const std::vector<float> reference = Floats(MakeTransformerStep(c)(TransformerStepInputs(c))[0]);
  struct Format {
    mx::Dtype dtype;
    int bits;
    double min_cosine;
  };
  // The thresholds loosen with precision: float16 keeps more mantissa than bfloat16, and 4-bit
  // codes lose the most.
  for (const Format& f : {Format{mx::bfloat16, 0, 0.999}, Format{mx::float16, 0, 0.9999}, Format{mx::float32, 8, 0.999},
                          Format{mx::bfloat16, 4, 0.95}}) {
    c.dtype = f.dtype;
    c.bits = f.bits;
    const std::vector<float> logits = Floats(MakeTransformerStep(c)(TransformerStepInputs(c))[0]);
    EXPECT_GE(Cosine(logits, reference), f.min_cosine) << "bits " << f.bits;
  }
}

TEST(TransformerStep, ExportedFileComputesWhatTheFunctionDoes) {
  TransformerStepConfig c = SmallTransformerStep();
  c.dtype = mx::bfloat16;
  c.bits = 4;
  const mx::Args in = TransformerStepInputs(c);
  std::vector<mx::array> direct = MakeTransformerStep(c)(in);
  std::vector<mx::array> imported;
  {
    const ScopedTempDir dir;
    const std::string path = dir.file("step.mlxfn");
    std::string error;
    ASSERT_TRUE(WriteTransformerStep(path, c, &error)) << error;
    // The weights travel in the file: it is larger than the quantised weights.
    EXPECT_GT(std::filesystem::file_size(path), TransformerStepBytesRead(c) / 2);
    // The import runs inside the scope so the file still exists when it is read.
    imported = mx::import_function(path)(in);
  }
  ASSERT_EQ(imported.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // Bitwise equality is expected, since both run the same graph on the same inputs.
    EXPECT_TRUE(mx::array_equal(direct[i], imported[i]).item<bool>()) << "output " << i;
  }
}

TEST(TransformerStep, WithoutWeightProductsKeepsTheOutputShapes) {
  TransformerStepConfig c = SmallTransformerStep();
  c.weight_products = false;
  std::vector<mx::array> out = MakeTransformerStep(c)(TransformerStepInputs(c));
  mx::eval(out);
  EXPECT_EQ(out[0].shape(), (mx::Shape{1, c.vocabulary}));
  // Without products only the norms and caches remain, well under a tenth of the full step's
  // bytes.
  EXPECT_LT(TransformerStepBytesRead(c), TransformerStepBytesRead(SmallTransformerStep()) / 10);
}

TEST(TransformerStep, RefusesConfigurationsItCannotBuild) {
  std::vector<TransformerStepConfig> bad(4, SmallTransformerStep());
  bad[0].kv_heads = 3;
  bad[1].position = bad[1].cache_length;
  bad[2].dtype = mx::int32;
  bad[3].bits = 4;
  // ValidConfig accepts this case; the refusal comes from QuantizeAffine's throw, which
  // WriteTransformerStep catches.
  bad[3].group_size = 96;  // 256 columns are no whole number of groups
  for (const TransformerStepConfig& c : bad) {
    std::string error;
    // Every case fails before anything is written, so the unwritable path is never reached.
    EXPECT_FALSE(WriteTransformerStep("/nonexistent/step.mlxfn", c, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace corvane::testing
