/*
 * Builds a synthetic frame-generation model from seeded random weights and exports it, with its
 * initial state, through ExportModelWithState. MakeWeights draws every matrix from one
 * WeightSource in a fixed order. Each call of Frame runs three stages: TemporalStep embeds four
 * guidance rows of condition tokens and previous codes and runs attention over a ring cache;
 * DepthSteps picks 12 codes one after another; DecodeAudio turns them into two channels of 1920
 * samples. After the audio, Frame returns the next key, the next previous-frame ids, position plus
 * one and the updated caches, in the order InitialState lays out the state. FrameModelBytesRead
 * estimates the bytes one call reads from the same sizes.
 */
#include "tools/snapshot/frame_model.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tools/snapshot/model_call_inputs.h"

namespace mx = mlx::core;

namespace corvane::snapshot {

namespace {

constexpr int kGuidanceRows = 4;  // full, style-free, note-free, drum-free
constexpr int kCodes = 1024;
constexpr int kFirstCodeId = 6;
// Codes start at id 6: code j of codebook k has id 6 + k*1024 + j. For example, k 2 and j 10 give
// 2064. Frame and DepthSteps both rely on this layout.
constexpr int kIdVocabulary = kFirstCodeId + kCodebooks * kCodes;
constexpr int kConditionVocabulary = 7 + kCodes;  // masked, off, notes, style tokens
constexpr int kDrumEntry = 140;
constexpr int kMaskedToken = 6;
constexpr int kFrameSamples = 1920;
constexpr int kAudioSteps = 15;
// 1920 / 15 = 128 samples per step per channel; audio_out emits 2*128 values per step.
constexpr int kSamplesPerStep = kFrameSamples / kAudioSteps;
constexpr int kAudioKernel = 3;
constexpr float kNormEps = 1e-5f;
constexpr float kRopeBase = 10000.0f;

// Evaluates before returning, so the array holds computed data rather than a pending graph.
mx::array Evaluated(mx::array a) {
  mx::eval(a);
  return a;
}

// Seeded uniform weights of unit output variance; one key per matrix.
class WeightSource {
 public:
  explicit WeightSource(std::uint64_t seed) : seed_(seed) {}

  mx::array Uniform(int rows, int cols, float limit) {
    // Each call takes a fresh key from the seed and a running counter; seed 1 gives keys 1000003,
    // 1000004 and so on. Every matrix therefore depends on call order, and reordering draws in
    // MakeWeights or MakeBlock changes all later matrices.
    const mx::array key = mx::random::key(seed_ * 1000003u + next_++);
    return mx::random::uniform(mx::array(-limit), mx::array(limit), {rows, cols}, mx::float32, key);
  }

  // Uniform on [-a, a] has variance a²/3, so a = sqrt(3/cols) gives each output unit variance for
  // unit-variance inputs. With cols 64, a is about 0.2165.
  mx::array Matrix(int rows, int cols) { return Uniform(rows, cols, std::sqrt(3.0f / static_cast<float>(cols))); }

 private:
  std::uint64_t seed_;
  std::uint64_t next_ = 0;
};

// A linear layer y = x W^T, W [out, in]: dense, quantised as MLX lays a
// quantised matrix out, or (without products) none at all.
struct Linear {
  // out is kept even when no matrix is built, so Apply can still slice or pad to the right width.
  int out = 0;
  // At most one of dense and words is set; scales and biases are set only together with words.
  std::optional<mx::array> dense, words, scales, biases;
  int bits = 0, group_size = 0;
};

// Affine quantisation per group: codes round((w - bias) / scale) with the
// group's minimum as bias, packed lowest bits first into uint32 words.
void Quantize(const mx::array& w, const FrameModelConfig& c, Linear* linear) {
  // groups and per_word come from integer division, so in must be a multiple of group_size and of
  // 32/bits; ValidConfig checks this. For example, bits 4 gives 8 codes per word and 15 levels.
  const int out = w.shape(0), in = w.shape(1), groups = in / c.group_size, per_word = 32 / c.bits;
  const mx::array grouped = mx::reshape(w, {out, groups, c.group_size});
  const mx::array low = mx::min(grouped, -1, true), high = mx::max(grouped, -1, true);
  const float levels = static_cast<float>((1 << c.bits) - 1);
  const mx::array scale =
      mx::astype(mx::maximum(mx::divide(mx::subtract(high, low), mx::array(levels)), mx::array(1e-8f)), c.dtype);
  const mx::array bias = mx::astype(low, c.dtype);
  const mx::array codes = mx::clip(
      mx::round(mx::divide(mx::subtract(grouped, mx::astype(bias, mx::float32)), mx::astype(scale, mx::float32))),
      mx::array(0.0f), mx::array(levels));
  std::vector<std::uint32_t> shift_values(per_word);
  // Code i of a word is shifted by i*bits. With 4 bits, code 0 sits in bits 0-3 and code 7 in bits
  // 28-31.
  for (int i = 0; i < per_word; ++i) shift_values[i] = static_cast<std::uint32_t>(i * c.bits);
  const mx::array shifts(shift_values.begin(), mx::Shape{per_word}, mx::uint32);
  const mx::array packed =
      mx::left_shift(mx::reshape(mx::astype(codes, mx::uint32), {out, in / per_word, per_word}), shifts);
  // Summing the shifted codes equals or-ing them, because each code is at most levels and their
  // bit ranges do not overlap.
  linear->words = Evaluated(mx::astype(mx::sum(packed, -1), mx::uint32));
  linear->scales = Evaluated(mx::reshape(scale, {out, groups}));
  linear->biases = Evaluated(mx::reshape(bias, {out, groups}));
  linear->bits = c.bits;
  linear->group_size = c.group_size;
}

Linear MakeLinear(const FrameModelConfig& c, WeightSource& source, int out, int in) {
  Linear linear;
  linear.out = out;
  // Without weight_products no matrix is drawn, so the source's counter does not advance either.
  if (!c.weight_products) return linear;
  const mx::array w = source.Matrix(out, in);
  if (c.bits == 0) {
    linear.dense = Evaluated(mx::astype(w, c.dtype));
  } else {
    Quantize(w, c, &linear);
  }
  return linear;
}

// x [rows, in] -> [rows, out].
mx::array Apply(const Linear& linear, const mx::array& x) {
  // Dense and quantised weights both compute x W^T. With neither, the layer only truncates or
  // zero-pads x to out columns, which keeps shapes right; in 64 and out 128 appends 64 zero
  // columns. The slice and pad assume a 2-D x.
  if (linear.dense) return mx::matmul(x, mx::transpose(*linear.dense));
  if (linear.words) {
    return mx::quantized_matmul(x, *linear.words, *linear.scales, *linear.biases, true, linear.group_size, linear.bits);
  }
  const int in = x.shape(-1);
  if (linear.out <= in) return mx::slice(x, {0, 0}, {x.shape(0), linear.out});
  return mx::pad(x, {{0, 0}, {0, linear.out - in}});
}

// Bytes read for one matrix. Quantised, each element takes bits/8 bytes, plus one scale and one
// bias per group. For example, 1024x1024 at 4 bits in groups of 64 with bfloat16 gives 524288 +
// 2*16384*2 = 589824.
std::size_t LinearBytes(const FrameModelConfig& c, int out, int in) {
  const std::size_t elements = static_cast<std::size_t>(out) * in;
  if (c.bits == 0) return elements * mx::size_of(c.dtype);
  return elements * c.bits / 8 + 2 * (elements / c.group_size) * mx::size_of(c.dtype);
}

struct Block {
  mx::array attention_norm, mlp_norm;
  Linear q, k, v, o, gate, up, down;
};

// Norm weights are all ones, so rms_norm only rescales.
mx::array Norm(const FrameModelConfig& c, int width) { return Evaluated(mx::ones({width}, c.dtype)); }

// The braces follow Block's member order, so draws from source happen in the order q, k, v, o,
// gate, up, down.
Block MakeBlock(const FrameModelConfig& c, WeightSource& source, const TransformerSizes& s) {
  const int q_width = s.query_heads * s.head_dim, kv_width = s.kv_heads * s.head_dim;
  return Block{Norm(c, s.width),
               Norm(c, s.width),
               MakeLinear(c, source, q_width, s.width),
               MakeLinear(c, source, kv_width, s.width),
               MakeLinear(c, source, kv_width, s.width),
               MakeLinear(c, source, s.width, q_width),
               MakeLinear(c, source, s.mlp_width, s.width),
               MakeLinear(c, source, s.mlp_width, s.width),
               MakeLinear(c, source, s.width, s.mlp_width)};
}

// Mirrors MakeBlock: two norm vectors, k and v sharing one size, and gate and up sharing another.
std::size_t BlockBytes(const FrameModelConfig& c, const TransformerSizes& s) {
  const int q_width = s.query_heads * s.head_dim, kv_width = s.kv_heads * s.head_dim;
  return 2 * static_cast<std::size_t>(s.width) * mx::size_of(c.dtype) + LinearBytes(c, q_width, s.width) +
         2 * LinearBytes(c, kv_width, s.width) + LinearBytes(c, s.width, q_width) +
         2 * LinearBytes(c, s.mlp_width, s.width) + LinearBytes(c, s.width, s.mlp_width);
}

struct Weights {
  mx::array condition_embedding;  // [kConditionVocabulary, temporal width]
  mx::array id_embedding;         // [kIdVocabulary, temporal width]
  mx::array temporal_norm;
  Linear to_depth;
  mx::array code_embedding;  // [codebooks * codes, depth width], codebook k at rows k * codes
  mx::array depth_norm;
  mx::array audio_embedding;  // [codebooks * codes, audio width]
  Linear audio_up;
  mx::array audio_conv;  // [audio width, kernel, audio width]
  Linear audio_out;
  std::vector<Block> temporal, depth;
  std::vector<Linear> code_heads;
};

// Braced initialisers run in order, so conv is drawn first, then the tables and linears in member
// order, then the temporal blocks, the depth blocks and the code heads.
std::shared_ptr<const Weights> MakeWeights(const FrameModelConfig& c) {
  WeightSource source(c.seed);
  const auto table = [&](int rows, int width) {
    return Evaluated(mx::astype(source.Uniform(rows, width, 1.0f), c.dtype));
  };
  const int width = c.temporal.width, depth_width = c.depth.width, audio = c.audio_width;
  // Drawn as [audio*3, audio] and reshaped to [audio, kernel, audio] for conv1d, with limit
  // sqrt(1/(3*audio)).
  const mx::array conv = source.Uniform(audio * kAudioKernel, audio, std::sqrt(1.0f / (kAudioKernel * audio)));
  auto w = std::make_shared<Weights>(Weights{
      .condition_embedding = table(kConditionVocabulary, width),
      .id_embedding = table(kIdVocabulary, width),
      .temporal_norm = Norm(c, width),
      .to_depth = MakeLinear(c, source, depth_width, width),
      .code_embedding = table(kCodebooks * kCodes, depth_width),
      .depth_norm = Norm(c, depth_width),
      .audio_embedding = table(kCodebooks * kCodes, audio),
      .audio_up = MakeLinear(c, source, kAudioSteps * audio, audio),
      .audio_conv = Evaluated(mx::astype(mx::reshape(conv, {audio, kAudioKernel, audio}), c.dtype)),
      .audio_out = MakeLinear(c, source, 2 * kSamplesPerStep, audio),
      .temporal = {},
      .depth = {},
      .code_heads = {},
  });
  for (int l = 0; l < c.temporal.layers; ++l) w->temporal.push_back(MakeBlock(c, source, c.temporal));
  for (int l = 0; l < c.depth.layers; ++l) w->depth.push_back(MakeBlock(c, source, c.depth));
  for (int k = 0; k < kCodebooks; ++k) w->code_heads.push_back(MakeLinear(c, source, kCodes, depth_width));
  return w;
}

// [rows, heads * dim] -> [rows, heads, 1, dim] and back.
mx::array SplitHeads(const mx::array& t, int heads, int dim) {
  // The inserted axis of size 1 is the single new position per row, so each guidance row attends
  // with one query.
  return mx::transpose(mx::reshape(t, {t.shape(0), 1, heads, dim}), {0, 2, 1, 3});
}
mx::array MergeHeads(const mx::array& t) {
  return mx::reshape(mx::transpose(t, {0, 2, 1, 3}), {t.shape(0), t.shape(1) * t.shape(3)});
}

// Computes down(silu(gate(h)) * up(h)) on the normed input; the caller adds the residual.
mx::array SwiGlu(const Block& b, const mx::array& x) {
  const mx::array h = mx::fast::rms_norm(x, b.mlp_norm, kNormEps);
  const mx::array gate = Apply(b.gate, h);
  return Apply(b.down, mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), Apply(b.up, h)));
}

// One block's attention input: normed x's queries, keys and values, roped
// at `offset`.
struct Projected {
  mx::array q, k, v;
};
template <typename Offset>
Projected Project(const Block& b, const TransformerSizes& s, const mx::array& x, const Offset& offset) {
  const mx::array h = mx::fast::rms_norm(x, b.attention_norm, kNormEps);
  return {
      mx::fast::rope(SplitHeads(Apply(b.q, h), s.query_heads, s.head_dim), s.head_dim, false, kRopeBase, 1.0f, offset),
      mx::fast::rope(SplitHeads(Apply(b.k, h), s.kv_heads, s.head_dim), s.head_dim, false, kRopeBase, 1.0f, offset),
      SplitHeads(Apply(b.v, h), s.kv_heads, s.head_dim)};
}

float AttentionScale(const TransformerSizes& s) { return 1.0f / std::sqrt(static_cast<float>(s.head_dim)); }

// The call's inputs by name.
struct FrameInputs {
  // The members are references into the argument vector, so a FrameInputs must not outlive the
  // Args it was built from.
  const mx::array &condition, &temperature, &top_k, &style_weight, &note_weight, &drum_weight, &style_free, &note_free,
      &forced, &key, &previous, &position;
  const mx::Args& all;
};
// After the nine leading inputs come the key, the previous frame and the
// position, then the caches.
constexpr std::size_t kFirstCache = 12;

// The guidance rows' condition tokens [4, 141]: the drum-free row is the
// full condition with its drum entry masked.
mx::array GuidanceConditions(const FrameInputs& in) {
  // Masking by index keeps the drum-free row's shape and every other token, changing only entry
  // 140 to the masked token.
  const mx::array full = mx::reshape(in.condition, {1, kConditionTokens});
  const mx::array drum =
      mx::reshape(mx::equal(mx::arange(kConditionTokens), mx::array(kDrumEntry)), {1, kConditionTokens});
  const mx::array drum_free = mx::where(drum, mx::array(kMaskedToken), full);
  return mx::concatenate({full, mx::reshape(in.style_free, {1, kConditionTokens}),
                          mx::reshape(in.note_free, {1, kConditionTokens}), drum_free},
                         0);
}

// Embedding rows by index, indices clipped into the table.
mx::array Embed(const mx::array& table, const mx::array& indices) {
  // Out-of-range indices read the first or last row instead of failing; a negative id reads row 0.
  return mx::take(table, mx::clip(indices, mx::array(0), mx::array(table.shape(0) - 1)), 0);
}

struct TemporalOutput {
  mx::array hidden;  // [4, temporal width], normed
  std::vector<mx::array> caches;
};

TemporalOutput TemporalStep(const FrameModelConfig& c, const Weights& w, const FrameInputs& in) {
  const TransformerSizes& s = c.temporal;
  // previous holds 12 ids per guidance row. Each row's input is the sum of its condition-token
  // embeddings plus the sum of its id embeddings.
  const mx::array ids = mx::reshape(mx::astype(in.previous, mx::int32), {kGuidanceRows, kCodebooks});
  mx::array x = mx::add(mx::sum(Embed(w.condition_embedding, GuidanceConditions(in)), 1, false),
                        mx::sum(Embed(w.id_embedding, ids), 1, false));
  const mx::array position = mx::reshape(in.position, {});
  // The cache is a ring: position p writes slot p mod cache_frames. With cache_frames 8, position
  // 10 writes slot 2.
  const mx::array slot = mx::remainder(in.position, mx::array(c.cache_frames));
  // Once the cache is full every frame in it is visible.
  const mx::array frames = mx::arange(c.cache_frames);
  // Before the ring wraps, slots above position still hold initial zeros and are masked out.
  const mx::array visible = mx::reshape(
      mx::logical_or(mx::less_equal(frames, position), mx::greater_equal(position, mx::array(c.cache_frames))),
      {1, 1, 1, c.cache_frames});
  TemporalOutput out{x, {}};
  for (int l = 0; l < s.layers; ++l) {
    const Block& b = w.temporal[l];
    const Projected p = Project(b, s, x, position);
    // The caches follow the 12 leading inputs as one pair per layer, keys then values, with the
    // frame on axis 2. The updated arrays are returned in that same order.
    const mx::array keys = mx::slice_update(in.all[kFirstCache + 2 * l], p.k, slot, {2});
    const mx::array values = mx::slice_update(in.all[kFirstCache + 2 * l + 1], p.v, slot, {2});
    out.caches.push_back(keys);
    out.caches.push_back(values);
    const mx::array attention =
        mx::fast::scaled_dot_product_attention(p.q, keys, values, AttentionScale(s), "", visible);
    x = mx::add(x, Apply(b.o, MergeHeads(attention)));
    x = mx::add(x, SwiGlu(b, x));
  }
  out.hidden = mx::fast::rms_norm(x, w.temporal_norm, kNormEps);
  return out;
}

// The rows' logits combined with the guidance weights: the full row pushed
// away from each guidance-free one.
mx::array GuidedLogits(const FrameInputs& in, const mx::array& logits) {
  // Row 0 is the full condition; rows 1-3 pair with the style, note and drum weights in
  // GuidanceConditions' row order. For example, weight 2, full 1.0 and style-free 0.4 add 1.2.
  const mx::array full = mx::take(logits, 0, 0);
  mx::array guided = full;
  const mx::array* weights[] = {&in.style_weight, &in.note_weight, &in.drum_weight};
  for (int row = 1; row < kGuidanceRows; ++row) {
    guided = mx::add(guided, mx::multiply(*weights[row - 1], mx::subtract(full, mx::take(logits, row, 0))));
  }
  return guided;  // [codes]
}

// A code [1] from the top k of `logits` at the temperature; the largest at
// temperature 0.
mx::array SampleCode(const FrameInputs& in, const mx::array& logits, const mx::array& key) {
  // top_k is clipped to [1, 1024], and the threshold is the k-th largest logit taken from the
  // ascending sort. Every logit tied with it is kept, so more than k can survive. With k 1, sorted
  // index 1023 is the maximum.
  const mx::array k = mx::clip(in.top_k, mx::array(1), mx::array(kCodes));
  const mx::array threshold = mx::take(mx::sort(logits), mx::subtract(mx::array(kCodes), k), 0);
  const mx::array kept =
      mx::where(mx::greater_equal(logits, threshold), logits, mx::array(-std::numeric_limits<float>::infinity()));
  // The floor keeps the division finite at temperature 0, where the greedy argmax is chosen
  // anyway.
  const mx::array scaled = mx::divide(kept, mx::maximum(in.temperature, mx::array(1e-5f)));
  const mx::array sample = mx::astype(mx::random::categorical(scaled, -1, key), mx::int32);
  const mx::array greedy = mx::astype(mx::argmax(logits), mx::int32);
  return mx::where(mx::greater(in.temperature, mx::array(0.0f)), sample, greedy);
}

// The 12 codes [12], each step attending over this frame's earlier ones.
mx::array DepthSteps(const FrameModelConfig& c, const Weights& w, const FrameInputs& in, const mx::array& context,
                     const mx::array& sample_keys) {
  const TransformerSizes& s = c.depth;
  // The choice between forced and sampled codes depends only on the shape of forced, not its
  // values.
  const bool forced = in.forced.shape(1) > 0;
  std::vector<mx::array> keys, values, codes;
  mx::array input = context;
  for (int step = 0; step < kCodebooks; ++step) {
    mx::array x = input;
    for (int l = 0; l < s.layers; ++l) {
      const Block& b = w.depth[l];
      // Depth positions are the step index, 0 to 11. Keys and values grow by one entry per step,
      // and no mask is needed because only earlier steps exist.
      const Projected p = Project(b, s, x, step);
      if (step == 0) {
        keys.push_back(p.k);
        values.push_back(p.v);
      } else {
        keys[l] = mx::concatenate({keys[l], p.k}, 2);
        values[l] = mx::concatenate({values[l], p.v}, 2);
      }
      const mx::array attention = mx::fast::scaled_dot_product_attention(p.q, keys[l], values[l], AttentionScale(s));
      x = mx::add(x, Apply(b.o, MergeHeads(attention)));
      x = mx::add(x, SwiGlu(b, x));
    }
    // Logits for all four guidance rows, in float32 before guidance combines them.
    const mx::array logits =
        mx::astype(Apply(w.code_heads[step], mx::fast::rms_norm(x, w.depth_norm, kNormEps)), mx::float32);
    mx::array code = mx::array(0);
    if (forced) {
      const mx::array id = mx::reshape(mx::slice(in.forced, {0, 0, step}, {1, 1, step + 1}), {1});
      // Forced entries are full ids. Subtracting 6 + 1024*step gives the code within this
      // codebook, clipped to [0, 1023]; at step 1, id 1100 gives 70.
      code = mx::clip(mx::subtract(mx::astype(id, mx::int32), mx::array(kFirstCodeId + kCodes * step)), mx::array(0),
                      mx::array(kCodes - 1));
    } else {
      code = mx::reshape(SampleCode(in, GuidedLogits(in, logits), mx::take(sample_keys, step, 0)), {1});
    }
    codes.push_back(code);
    // The next step's input is the context plus the embedding of the chosen code's row in this
    // step's codebook block.
    input = mx::add(context, Embed(w.code_embedding, mx::add(code, mx::array(kCodes * step))));
  }
  return mx::concatenate(codes, 0);
}

// [2, 1920] float32 from the 12 codes.
mx::array DecodeAudio(const FrameModelConfig& c, const Weights& w, const mx::array& code_rows) {
  const int width = c.audio_width;
  // code_rows index the 12*1024 table directly; the 12 embeddings are summed into one vector.
  const mx::array summed = mx::sum(Embed(w.audio_embedding, code_rows), 0, true);  // [1, width]
  const mx::array steps = mx::reshape(Apply(w.audio_up, summed), {1, kAudioSteps, width});
  // Padding of kernel/2 = 1 keeps all 15 steps.
  const mx::array conv = mx::conv1d(steps, w.audio_conv, 1, kAudioKernel / 2);
  const mx::array act = mx::reshape(mx::multiply(conv, mx::sigmoid(conv)), {kAudioSteps, width});
  const mx::array samples = mx::reshape(Apply(w.audio_out, act), {kAudioSteps, kSamplesPerStep, 2});
  // Channels are interleaved last in samples; the transpose makes each channel's 15x128 samples
  // contiguous. Scaling tanh by 0.5 keeps every sample within [-0.5, 0.5].
  const mx::array channels = mx::reshape(mx::transpose(samples, {2, 0, 1}), {2, kFrameSamples});
  return mx::astype(mx::multiply(mx::tanh(channels), mx::array(0.5f)), mx::float32);
}

std::vector<mx::array> Frame(const FrameModelConfig& c, const Weights& w, const mx::Args& all) {
  const FrameInputs in{all[0], all[1], all[2], all[3],  all[4],  all[5], all[6],
                       all[7], all[8], all[9], all[10], all[11], all};
  // Key 0 becomes the next call's key, and keys 1-12 sample the 12 codes.
  const mx::array keys = mx::random::split(in.key, kCodebooks + 1);
  const TemporalOutput temporal = TemporalStep(c, w, in);
  const mx::array codes =
      DepthSteps(c, w, in, Apply(w.to_depth, temporal.hidden), mx::slice(keys, {1, 0}, {kCodebooks + 1, 2}));

  const mx::array codebook_rows = mx::multiply(mx::arange(kCodebooks), mx::array(kCodes));
  // The ids (code + 1024*codebook + 6) become the next call's previous frame, repeated for all
  // four guidance rows.
  const mx::array ids = mx::add(mx::add(codes, codebook_rows), mx::array(kFirstCodeId));
  std::vector<mx::array> out = {
      DecodeAudio(c, w, mx::add(codes, codebook_rows)), mx::take(keys, 0, 0),
      mx::broadcast_to(mx::reshape(ids, {1, 1, 1, kCodebooks}), {1, kGuidanceRows, 1, kCodebooks}),
      mx::add(in.position, mx::array(1))};
  out.insert(out.end(), temporal.caches.begin(), temporal.caches.end());
  return out;
}

std::vector<mx::array> InitialState(const FrameModelConfig& c) {
  // The initial previous frame is code 0 of each codebook. Position starts at 0, and every layer
  // gets zeroed key and value caches of cache_frames slots.
  const mx::array offsets = mx::add(mx::multiply(mx::arange(kCodebooks), mx::array(kCodes)), mx::array(kFirstCodeId));
  std::vector<mx::array> state = {
      mx::random::key(c.seed),
      mx::broadcast_to(mx::reshape(offsets, {1, 1, 1, kCodebooks}), {1, kGuidanceRows, 1, kCodebooks}),
      mx::zeros({1}, mx::int32)};
  const TransformerSizes& s = c.temporal;
  for (int l = 0; l < 2 * s.layers; ++l) {
    state.push_back(mx::zeros({kGuidanceRows, s.kv_heads, c.cache_frames, s.head_dim}, c.dtype));
  }
  // Owned, contiguous arrays: they go into the state file as they are.
  for (mx::array& a : state) a = Evaluated(mx::copy(a));
  return state;
}

// Query heads must be a whole multiple of key-value heads, and head_dim must be even for rope.
// Quantised layers also need their input widths (width, q width, mlp width) in whole groups.
bool ValidSizes(const TransformerSizes& s, const FrameModelConfig& c) {
  const bool positive =
      s.width > 0 && s.layers > 0 && s.query_heads > 0 && s.kv_heads > 0 && s.head_dim > 0 && s.mlp_width > 0;
  if (!positive || s.query_heads % s.kv_heads != 0 || s.head_dim % 2 != 0) return false;
  if (c.bits == 0) return true;
  const int q_width = s.query_heads * s.head_dim;
  return s.width % c.group_size == 0 && q_width % c.group_size == 0 && s.mlp_width % c.group_size == 0;
}

bool ValidConfig(const FrameModelConfig& c, std::string* error) {
  const char* problem = nullptr;
  if (c.dtype != mx::float32 && c.dtype != mx::bfloat16 && c.dtype != mx::float16) {
    problem = "the element type must be float32, bfloat16 or float16";
  } else if (c.bits != 0 && (c.bits < 2 || 32 % c.bits != 0 || c.group_size <= 0 || c.group_size % (32 / c.bits))) {
    problem = "quantised weights take 2, 4 or 8 bits in groups of whole words";
  } else if (!ValidSizes(c.temporal, c) || !ValidSizes(c.depth, c) || c.audio_width <= 0 || c.cache_frames <= 0 ||
             (c.bits != 0 && c.audio_width % c.group_size != 0)) {
    problem = "sizes must be positive, heads a multiple of key-value heads, widths whole groups";
  }
  // error may be null; the result is false either way when invalid.
  if (problem != nullptr && error != nullptr) *error = std::string("frame model: ") + problem;
  return problem == nullptr;
}

}  // namespace

FrameModelConfig SmallFrameModel() {
  FrameModelConfig c;
  c.temporal = {1024, 8, 16, 4, 64, 2816};
  c.depth = {512, 4, 8, 8, 64, 1408};
  return c;
}

FrameModelConfig BaseFrameModel() {
  FrameModelConfig c;
  c.temporal = {1536, 16, 24, 8, 64, 4096};
  c.depth = {768, 6, 12, 12, 64, 2048};
  return c;
}

FrameModelConfig TinyFrameModel() {
  FrameModelConfig c;
  c.temporal = {64, 2, 4, 2, 16, 128};
  c.depth = {64, 1, 4, 4, 16, 128};
  c.audio_width = 64;
  return c;
}

// An unknown name leaves config untouched and returns false. q8 and q4 keep bfloat16 as the dtype
// of scales, biases and activations; group_size is never changed.
bool SetFrameModelFormat(const std::string& format, FrameModelConfig* config) {
  struct Format {
    const char* name;
    mx::Dtype dtype;
    int bits;
  };
  static const Format kFormats[] = {
      {"float32", mx::float32, 0}, {"bfloat16", mx::bfloat16, 0}, {"q8", mx::bfloat16, 8}, {"q4", mx::bfloat16, 4}};
  for (const Format& f : kFormats) {
    if (format == f.name) {
      config->dtype = f.dtype;
      config->bits = f.bits;
      return true;
    }
  }
  return false;
}

bool WriteFrameModel(const std::string& model_path, const FrameModelConfig& config, std::string* error) {
  // The config is checked before any weights or state are built.
  if (!ValidConfig(config, error)) return false;
  try {
    const std::vector<mx::array> state = InitialState(config);
    std::shared_ptr<const Weights> weights = MakeWeights(config);
    // config is captured by value and weights through the shared pointer, so both stay alive as
    // long as the function is held.
    std::function<std::vector<mx::array>(const mx::Args&)> function = [config, weights](const mx::Args& inputs) {
      return Frame(config, *weights, inputs);
    };
    ExportModelWithState(model_path, function, state);
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("frame model: ") + e.what();
    return false;
  }
}

// An estimate of the bytes one call touches, built from LinearBytes and BlockBytes. Depth blocks
// count 12 times because every step reruns them.
std::size_t FrameModelBytesRead(const FrameModelConfig& c) {
  const std::size_t element = mx::size_of(c.dtype);
  const TransformerSizes &t = c.temporal, &d = c.depth;
  std::size_t bytes = 0;
  // Temporal: the embedding rows of every row's tokens, the blocks, the caches.
  bytes += static_cast<std::size_t>(kGuidanceRows) * (kConditionTokens + kCodebooks) * t.width * element;
  bytes += t.layers * BlockBytes(c, t) + t.width * element;
  // Both caches are counted in full, whatever the position.
  bytes += static_cast<std::size_t>(2) * t.layers * kGuidanceRows * t.kv_heads * c.cache_frames * t.head_dim * element;
  // Depth: every block and its norm once per step, each head once, the code rows.
  bytes += LinearBytes(c, d.width, t.width);
  bytes += kCodebooks * (d.layers * BlockBytes(c, d) + d.width * element);
  bytes += kCodebooks * LinearBytes(c, kCodes, d.width) + static_cast<std::size_t>(kCodebooks) * d.width * element;
  // Audio.
  const std::size_t audio = c.audio_width;
  bytes += kCodebooks * audio * element + LinearBytes(c, kAudioSteps * c.audio_width, c.audio_width);
  bytes += kAudioKernel * audio * audio * element + LinearBytes(c, 2 * kSamplesPerStep, c.audio_width);
  return bytes;
}

}  // namespace corvane::snapshot
