/*
 * Feeds decoded audio into the AXO7 state through the prefill encoder. The encoder is loaded the
 * first time it is needed, and the audio must be long enough. A runner that fails during the
 * prefill stops the session.
 */
#include <vector>

#include "platform/core/process_flags.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/user_audio_decoding.h"

namespace {

// At 48 kHz, 97920 frames is 2.04 seconds.
constexpr std::uint64_t kMinPrefillFrames = 97920;  // 51 model frames: one left after the trims

}  // namespace

bool LiveSession::Prefill(const std::string& requestedSessionId, const std::filesystem::path& file,
                          const AudioPromptIdentity& expected, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (!RequireAxo7(instrument_, code, message)) return false;
  // After one successful load, later prefills skip loading the encoder.
  if (!prefillModelLoaded_) {
    const std::filesystem::path encoder = resourcesPath_ / "ondrel" / "ondrel_encoder.mlxfn";
    if (!runner_->load_prefill_model(encoder.string(), "")) {
      return Fail(code, message, "prefill_model_load_failed", "the verified Ondrel prefill encoder could not load");
    }
    prefillModelLoaded_ = true;
  }
  std::vector<float> samples;
  std::uint64_t frames = 0;
  if (!DecodePrefillAudio(file, expected, samples, frames, code, message)) return false;
  if (frames < kMinPrefillFrames) {
    return Fail(code, message, "prefill_audio_too_short", "prefill audio must contain more than two seconds at 48 kHz");
  }
  // The shutdown check comes just before the prefill, after the decode.
  if (gStopRequested.load() || gSignalReceived.load() != 0) {
    return Fail(code, message, "shutting_down", "the helper is shutting down");
  }
  runner_->prefill_state(samples.data(), static_cast<std::int32_t>(frames), {});
  // Swapping with an empty vector frees the decoded samples before the session's state is checked.
  std::vector<float>().swap(samples);
  if (runner_->failed.load() || !runner_->running.load()) {
    Stop();
    return Fail(code, message, "session_stopped", "AXO7 stopped while prefilling the selected audio");
  }
  return true;
}
