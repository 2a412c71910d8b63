/*
 * Renders the live instrument's audio and starts the output that plays it. StartAudio builds a
 * RenderState that points at the session's runner, solo flag, note guidance and active-note flags,
 * and hands it to a source node on the default engine's main mixer. On each callback,
 * RenderLiveAudio reads stereo frames from the runner and fades them out while solo is on and no
 * note is held. It also raises the stored peaks and copies the frames into an interleaved or a
 * two-buffer output, or writes silence.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "session/live_session.h"
#include "session/live_session_internal.h"

using namespace corvane::audio;

namespace {

constexpr float kSoloReleaseStep = 1.0416667e-5f;  // 1/96000: 2 s at 48 kHz
constexpr float kSoloReleaseGuidance = 50.0f;

// Clears at most kMaxBuffers buffers, so a list that claims more is never read past its array;
// null data pointers are skipped.
void Silence(AudioBufferList* list, bool* isSilence) {
  if (list != nullptr) {
    const std::uint32_t count = std::min(list->mNumberBuffers, AudioBufferList::kMaxBuffers);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (list->mBuffers[i].mData != nullptr) {
        std::memset(list->mBuffers[i].mData, 0, list->mBuffers[i].mDataByteSize);
      }
    }
  }
  *isSilence = true;
}

// The magnitude is capped at 1.0, so clipped samples report a full-scale peak and nothing higher.
float Peak(const float* samples, std::uint32_t count) {
  float peak = 0.0f;
  for (std::uint32_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return std::min(peak, 1.0f);
}

// Raises stored to value; never lowers it.
void RaisePeak(std::atomic<float>& stored, float value) {
  // A failed compare_exchange_weak reloads current, so the loop ends once the stored peak is
  // already at least value.
  float current = stored.load();
  while (value > current && !stored.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

OSStatus RenderLiveAudio(RenderState& state, bool* isSilence, std::uint32_t frameCount, AudioBufferList* outputData) {
  *isSilence = false;
  // A frame count above kMaxFrames would overrun leftBuffer and rightBuffer, so such a callback
  // outputs silence without touching the runner.
  if (frameCount > RenderState::kMaxFrames || outputData == nullptr) {
    Silence(outputData, isSilence);
    return 0;
  }
  state.runner->read_audio_stereo(state.leftBuffer, state.rightBuffer, frameCount, false);

  bool noteHeld = false;
  for (const auto& flag : *state.activeNotes) {
    if (flag.load(std::memory_order_relaxed)) {
      noteHeld = true;
      break;
    }
  }
  const float guidance = state.noteGuidance->load(std::memory_order_relaxed);
  // Solo with no held note fades the gain to zero over 96000 frames (2 s at 48 kHz) and ramps note
  // guidance up. With guidance 2.4 and 512 frames, cfgRamp rises by (50 - 2.4) / 96000 * 512,
  // about 0.254, per callback.
  if (state.solo->load(std::memory_order_relaxed) && !noteHeld) {
    for (std::uint32_t i = 0; i < frameCount; ++i) {
      state.gain = std::max(state.gain - kSoloReleaseStep, 0.0f);
      state.leftBuffer[i] *= state.gain;
      state.rightBuffer[i] *= state.gain;
    }
    const float step = (kSoloReleaseGuidance - guidance) / 96000.0f * static_cast<float>(frameCount);
    state.cfgRamp = std::min(state.cfgRamp + step, kSoloReleaseGuidance);
  } else {
    // Any held note restores full gain and the plain guidance at once.
    state.gain = 1.0f;
    state.cfgRamp = guidance;
  }
  state.runner->engine.set_cfg_notes(state.cfgRamp);

  RaisePeak(state.peakLeft, Peak(state.leftBuffer, frameCount));
  RaisePeak(state.peakRight, Peak(state.rightBuffer, frameCount));

  // Bytes per channel; for example 256 frames give 1024 bytes per buffer, and an interleaved
  // buffer needs 2048.
  const std::uint32_t bytes = frameCount * sizeof(float);
  if (outputData->mNumberBuffers == 1) {
    AudioBuffer& buffer = outputData->mBuffers[0];
    if (buffer.mData != nullptr && buffer.mNumberChannels == 2 && buffer.mDataByteSize >= 2 * bytes) {
      auto* out = static_cast<float*>(buffer.mData);
      for (std::uint32_t i = 0; i < frameCount; ++i) {
        out[2 * i] = state.leftBuffer[i];
        out[2 * i + 1] = state.rightBuffer[i];
      }
      return 0;
    }
  } else if (outputData->mNumberBuffers >= 2) {
    AudioBuffer& left = outputData->mBuffers[0];
    AudioBuffer& right = outputData->mBuffers[1];
    if (left.mData != nullptr && right.mData != nullptr && left.mDataByteSize >= bytes &&
        right.mDataByteSize >= bytes) {
      std::memcpy(left.mData, state.leftBuffer, bytes);
      std::memcpy(right.mData, state.rightBuffer, bytes);
      return 0;
    }
  }
  // Any other layout, or a buffer too small or without data, gets silence rather than a partial
  // write.
  Silence(outputData, isSilence);
  return 0;
}

bool LiveSession::StartAudio(std::string& code, std::string& message) {
  audioEngine_ = std::make_unique<AVAudioEngine>();
  const std::optional<AVAudioFormat> format = AVAudioFormat::InitStandardFormat(48000, 2);
  if (!format) {
    return Fail(code, message, "audio_output_unavailable", "the 48 kHz stereo audio format is unavailable");
  }
  // The closure keeps its own reference to the state, so resetting renderState_ does not free it;
  // the pointers inside it stay valid only while this session's members and runner live.
  auto state = std::make_shared<RenderState>();
  state->runner = runner_.get();
  state->solo = &solo_;
  state->noteGuidance = &noteGuidance_;
  state->activeNotes = &activeNotes_;
  renderState_ = state;
  sourceNode_ = std::make_shared<AVAudioSourceNode>(
      *format, [state](bool* isSilence, const AudioTimeStamp*, std::uint32_t frameCount, AudioBufferList* outputData) {
        return RenderLiveAudio(*state, isSilence, frameCount, outputData);
      });
  audioEngine_->attachNode(sourceNode_);
  audioEngine_->connectToMainMixer(sourceNode_, *format);
  audioEngine_->prepare();
  std::string error;
  // The engine's error text is not passed on; the caller gets a fixed message.
  if (!audioEngine_->startAndReturnError(&error)) {
    return Fail(code, message, "audio_output_unavailable", "the default audio output could not start");
  }
  return true;
}
