/*
 * Builds a small synthesiser in array operations and exports it, with its starting state, as a
 * model function that generation code can call once per frame. Generate reads the conditioning
 * tokens, guidance weights, key and phase from the call inputs, turns the sounding notes into 1920
 * stereo samples and picks one id per codebook. It returns the audio followed by the next key, the
 * previous-frame ids and the next phase, in the same order as the state that WriteGenerationModel
 * creates.
 */
#include "tools/snapshot/generation_model.h"

#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <vector>

namespace mx = mlx::core;

namespace corvane::snapshot {

namespace {

constexpr int kFrameSamples = 1920;
constexpr int kSampleRate = 48000;
constexpr int kNotes = 128;
constexpr double kTwoPi = 6.283185307179586;

// Cycles per sample of each MIDI note.
mx::array NoteFrequencies() {
  std::vector<float> cycles(kNotes);
  for (int n = 0; n < kNotes; ++n) {
    // Cycles per sample, not Hz: note 69 gives 440 / 48000 ≈ 0.00917, so the sine repeats about
    // every 109 samples.
    cycles[n] = static_cast<float>(440.0 * std::pow(2.0, (n - 69) / 12.0) / kSampleRate);
  }
  return mx::array(cycles.begin(), mx::Shape{kNotes}, mx::float32);
}

mx::array CodebookOffsets() {
  std::vector<std::int32_t> offsets(kCodebooks);
  // Codebook k's ids start at 6 + 1024k, so codebook 1 holds 1030 to 2053.
  for (int k = 0; k < kCodebooks; ++k) offsets[k] = 6 + 1024 * k;
  return mx::array(offsets.begin(), mx::Shape{kCodebooks}, mx::int32);
}

mx::array Float(float value) { return mx::array(value); }

std::vector<mx::array> Generate(const std::vector<mx::array>& in, int slices) {
  const mx::array condition = mx::reshape(in[0], {kConditionTokens});
  const mx::array& temperature = in[1];
  const mx::array& top_k = in[2];
  const mx::array& cfg_style = in[3];
  const mx::array& cfg_notes = in[4];
  const mx::array& cfg_drums = in[5];
  const mx::array& forced = in[8];
  const mx::array& key = in[9];
  const mx::array& phase = in[11];

  const mx::array notes = mx::slice(condition, {12}, {12 + kNotes});
  const mx::array sounding = mx::astype(mx::greater_equal(notes, mx::array(8)), mx::float32);
  const mx::array onset = mx::astype(mx::equal(notes, mx::array(9)), mx::float32);
  const mx::array frequencies = NoteFrequencies();

  const mx::array t = mx::arange(0.0, static_cast<double>(kFrameSamples), mx::float32);
  const mx::array t_column = mx::reshape(t, {kFrameSamples, 1});
  // Shape [1920, 128]: each note starts at its carried phase and advances by its frequency once
  // per sample.
  const mx::array cycles =
      mx::add(mx::reshape(phase, {1, kNotes}), mx::multiply(t_column, mx::reshape(frequencies, {1, kNotes})));
  const mx::array theta = mx::multiply(cycles, Float(static_cast<float>(kTwoPi)));

  // Timbre: the second harmonic's weight follows the style entries.
  const mx::array style = mx::astype(mx::slice(condition, {0}, {6}), mx::float32);
  const mx::array style_sum = mx::sum(style, 0, false);
  // Fractional part of the style sum over 97: a sum of 50 gives about 0.515, and a sum of 194
  // gives 0.
  const mx::array style_fraction =
      mx::subtract(mx::divide(style_sum, Float(97.0f)), mx::floor(mx::divide(style_sum, Float(97.0f))));
  const mx::array harmonic = mx::multiply(
      style_fraction, mx::divide(mx::minimum(mx::maximum(cfg_style, Float(0.0f)), Float(10.0f)), Float(10.0f)));
  const mx::array wave = mx::add(mx::sin(theta), mx::multiply(harmonic, mx::sin(mx::multiply(theta, Float(2.0f)))));

  const mx::array attack = mx::exp(mx::divide(mx::negative(t_column), Float(480.0f)));
  const mx::array level = mx::multiply(Float(0.1f), mx::add(Float(1.0f), mx::multiply(cfg_notes, Float(0.05f))));
  // An onset note starts at three times its level, since 1 + 2·exp(0) = 3, and falls back to one
  // level with a time constant of 480 samples.
  const mx::array gain = mx::multiply(
      mx::multiply(mx::reshape(sounding, {1, kNotes}), level),
      mx::add(Float(1.0f), mx::multiply(mx::reshape(onset, {1, kNotes}), mx::multiply(attack, Float(2.0f)))));
  mx::array tone = mx::sum(mx::multiply(wave, gain), 1, false);

  // Drums only while a note sounds, so no note stays silent.
  const mx::array any_note = mx::minimum(mx::sum(sounding, 0, false), Float(1.0f));
  const mx::array drums_allowed = mx::astype(mx::equal(mx::slice(condition, {140}, {141}), mx::array(6)), mx::float32);
  const mx::array thump =
      mx::multiply(mx::exp(mx::divide(mx::negative(t), Float(120.0f))),
                   mx::sin(mx::multiply(t, Float(static_cast<float>(kTwoPi * 100.0 / kSampleRate)))));
  tone = mx::add(
      tone,
      mx::multiply(mx::multiply(mx::multiply(any_note, drums_allowed), mx::multiply(cfg_drums, Float(0.05f))), thump));

  const mx::array audio = mx::stack({tone, tone}, 0);

  auto [next_key, sample_key] = mx::random::split(key);
  mx::array ids = mx::array(0);
  // Forced ids come from the first row of the first frame, so the key is split but the sample key
  // is left unused.
  if (forced.shape(1) > 0) {
    ids = mx::astype(mx::reshape(mx::slice(forced, {0, 0, 0}, {1, 1, kCodebooks}), {kCodebooks}), mx::int32);
  } else {
    const mx::array bits = mx::random::bits({kCodebooks}, 4, sample_key);
    const mx::array raw = mx::astype(mx::remainder(bits, mx::array(1024u, mx::uint32)), mx::int32);
    const mx::array limit = mx::minimum(mx::maximum(top_k, mx::array(1)), mx::array(1024));
    const mx::array sampling = mx::astype(mx::greater(temperature, Float(0.0f)), mx::int32);
    // Raw codes are taken modulo the clamped top_k, so top_k 40 turns 1003 into 3. The result is
    // then zeroed when the temperature is not positive.
    const mx::array codes = mx::multiply(mx::remainder(raw, limit), sampling);
    ids = mx::add(codes, CodebookOffsets());
  }
  const mx::array previous = mx::broadcast_to(mx::reshape(ids, {1, 1, 1, kCodebooks}), {1, slices, 1, kCodebooks});

  const mx::array advanced = mx::add(phase, mx::multiply(frequencies, Float(static_cast<float>(kFrameSamples))));
  // Only the fractional part of the phase is kept, so note 69 advances by 17.6 cycles and carries
  // 0.6.
  const mx::array next_phase = mx::subtract(advanced, mx::floor(advanced));
  return {audio, next_key, previous, next_phase};
}

}  // namespace

bool WriteGenerationModel(const std::string& model_path, int guidance_slices, std::string* error) {
  try {
    const std::vector<mx::array> state = {mx::random::key(2024),
                                          mx::add(mx::zeros({1, guidance_slices, 1, kCodebooks}, mx::int32),
                                                  mx::reshape(CodebookOffsets(), {1, 1, 1, kCodebooks})),
                                          mx::zeros({kNotes}, mx::float32)};
    std::function<std::vector<mx::array>(const mx::Args&)> function = [guidance_slices](const mx::Args& inputs) {
      return Generate(inputs, guidance_slices);
    };
    ExportModelWithState(model_path, function, state);
    return true;
  } catch (const std::exception& e) {
    // Any exception from building or exporting comes back as a false return, and the error is
    // prefixed with the model's name.
    if (error != nullptr) *error = std::string("generation model: ") + e.what();
    return false;
  }
}

}  // namespace corvane::snapshot
