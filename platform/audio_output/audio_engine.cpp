/*
 * Plays one stereo source node through a JACK client behind an engine API of attach, connect,
 * start and stop. Starting opens a client with two output ports wired to the first physical
 * playback ports. JACK's process thread then fills those ports by calling the node's render block
 * directly or, when the server rate differs from the node's format, through a StreamRateConverter
 * fed by RenderStream. Server shutdown and later rate changes land in atomics that isRunning
 * reports. Stop closes the client and drops the converter and render block.
 */
#include "platform/audio_output/audio_engine.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio_output/stream_rate_converter.h"
#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_messages.h"
#include "platform/jack/jack_port_buffer.h"
#include "platform/jack/jack_process_gate.h"
#include "platform/jack/jack_shutdown.h"

namespace corvane::audio {
namespace {

constexpr const char* kClientName = "Corvane Audio";

}  // namespace

std::optional<AVAudioFormat> AVAudioFormat::InitStandardFormat(double sampleRate, std::uint32_t channels) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels < 1 || channels > 2) {
    return std::nullopt;
  }
  return AVAudioFormat{sampleRate, channels};
}

struct AVAudioEngine::Impl {
  std::shared_ptr<AVAudioSourceNode> attached;
  std::shared_ptr<AVAudioSourceNode> connected;

  // Set while started; the process thread reads them, and they change only
  // while no JACK client exists.
  jack_client_t* jack = nullptr;
  // Index 0 is the left port, index 1 the right.
  jack_port_t* ports[2] = {nullptr, nullptr};
  AVAudioSourceNodeRenderBlock render;
  std::unique_ptr<StreamRateConverter> converter;
  double sampleTime = 0;  // process thread only

  JackProcessGate processGate;
  bool started = false;
  std::atomic<bool> serverGone{false};
  // The server's rate when the client opened, and whether it changed since:
  // the stream was converted for that rate, so a change stops the output.
  std::atomic<jack_nframes_t> openedRate{0};
  std::atomic<bool> rateChanged{false};

  static int OnProcess(jack_nframes_t frames, void* arg) noexcept;
  static void OnServerGone(void* arg);
  static int OnSampleRate(jack_nframes_t rate, void* arg);
  void RenderStream(std::uint32_t frames, float* left, float* right);
  bool Open(std::string* error);
  bool ConnectToPlayback(std::string* error);
  void Close();
};

// JACK's process thread.
int AVAudioEngine::Impl::OnProcess(jack_nframes_t frames, void* arg) noexcept {
  auto* self = static_cast<Impl*>(arg);
  auto* left = static_cast<float*>(JackPortBuffer(self->jack, self->ports[0], frames));
  auto* right = static_cast<float*>(JackPortBuffer(self->jack, self->ports[1], frames));
  // Once the rate has changed, every later cycle writes silence to both ports, and isRunning turns
  // false.
  if (self->rateChanged.load(std::memory_order_relaxed)) {
    // Stopped on its own: nothing is rendered any more.
    std::memset(left, 0, frames * sizeof(float));
    std::memset(right, 0, frames * sizeof(float));
  } else if (self->converter) {
    self->converter->Pull(frames, left, right);
  } else {
    self->RenderStream(frames, left, right);
  }
  return 0;
}

// One render call into two channel buffers; `frames` at the stream's rate.
void AVAudioEngine::Impl::RenderStream(std::uint32_t frames, float* left, float* right) {
  // Each channel is one non-interleaved buffer, so 256 frames give 1024 bytes per buffer.
  const std::uint32_t bytes = frames * sizeof(float);
  AudioBufferList list;
  list.mNumberBuffers = 2;
  list.mBuffers[0] = {1, bytes, left};
  list.mBuffers[1] = {1, bytes, right};
  bool isSilence = false;
  // Counts stream frames rendered since Open, which resets it to 0.
  const AudioTimeStamp timestamp{sampleTime};
  render(&isSilence, &timestamp, frames, &list);
  sampleTime += frames;
}

// Runs on a JACK thread and only sets the flag that Close and isRunning read.
void AVAudioEngine::Impl::OnServerGone(void* arg) { static_cast<Impl*>(arg)->serverGone.store(true); }

// JACK's notification thread; libjack may also report the rate it opened at.
int AVAudioEngine::Impl::OnSampleRate(jack_nframes_t rate, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // openedRate is stored before this callback is registered, so the comparison never sees 0.
  // rateChanged is cleared only by the next Open.
  if (rate != self->openedRate.load()) self->rateChanged.store(true);
  return 0;
}

bool AVAudioEngine::Impl::Open(std::string* error) {
  SilenceJackMessages();
  // Flags and the timestamp are reset before any client exists, so no callback sees a previous
  // run's values.
  serverGone.store(false);
  rateChanged.store(false);
  sampleTime = 0;
  render = connected->renderBlock();
  jack_status_t status{};
  jack = jack_client_open(kClientName, JackNoStartServer, &status);
  if (jack == nullptr) {
    *error = "no JACK server is running";
    return false;
  }
  ports[0] = jack_port_register(jack, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ports[1] = jack_port_register(jack, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  // Failures return with the client still open, and startAndReturnError then calls Close to
  // release it.
  if (ports[0] == nullptr || ports[1] == nullptr) {
    *error = "the JACK output ports could not be registered";
    return false;
  }
  openedRate.store(jack_get_sample_rate(jack));
  const double serverRate = openedRate.load();
  const double streamRate = connected->format().sampleRate;
  // Exact comparison: a 44100 stream on a 48000 server gets a converter, while equal rates render
  // directly.
  if (serverRate != streamRate) {
    converter = std::make_unique<StreamRateConverter>();
    auto renderChunk = [this](std::uint32_t frames, float* left, float* right) { RenderStream(frames, left, right); };
    if (!converter->Open(streamRate, serverRate, renderChunk, error)) return false;
  }
  // Callbacks are set before jack_activate, after which the process callback starts running.
  if (processGate.Set(jack, OnProcess, this) != 0) {
    *error = "the JACK process callback could not be set";
    return false;
  }
  if (jack_set_sample_rate_callback(jack, OnSampleRate, this) != 0) {
    *error = "the JACK sample rate callback could not be set";
    return false;
  }
  // The shutdown hook sets serverGone, which Close passes on when closing the client.
  OnJackServerGone<OnServerGone>(jack, this);
  if (jack_activate(jack) != 0) {
    *error = "the JACK client could not be activated";
    return false;
  }
  // Ports can only be connected once the client is active.
  return ConnectToPlayback(error);
}

// Left and right go to the first two physical playback ports; a single
// playback port takes both.
bool AVAudioEngine::Impl::ConnectToPlayback(std::string* error) {
  const char** playback = jack_get_ports(jack, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
  if (playback == nullptr || playback[0] == nullptr) {
    if (playback != nullptr) jack_free(playback);
    *error = "the JACK server has no playback port";
    return false;
  }
  const char* leftTarget = playback[0];
  // The list is null-terminated, so playback[1] is null when only one port exists.
  const char* rightTarget = playback[1] != nullptr ? playback[1] : playback[0];
  // && skips the right connection once the left one fails.
  const bool connected = jack_connect(jack, jack_port_name(ports[0]), leftTarget) == 0 &&
                         jack_connect(jack, jack_port_name(ports[1]), rightTarget) == 0;
  jack_free(playback);
  if (!connected) *error = "the JACK output ports could not be connected to the playback ports";
  return connected;
}

void AVAudioEngine::Impl::Close() {
  // No process call runs after this.
  if (jack != nullptr) CloseJackClient(jack, processGate, serverGone.load());
  // Fields are cleared only after the client is closed, so no process call sees them change.
  jack = nullptr;
  ports[0] = ports[1] = nullptr;
  converter.reset();
  render = nullptr;
}

AVAudioEngine::AVAudioEngine() : impl_(std::make_unique<Impl>()) {}

// Stopping first ends the process callbacks before Impl is freed.
AVAudioEngine::~AVAudioEngine() { stop(); }

void AVAudioEngine::attachNode(std::shared_ptr<AVAudioSourceNode> node) {
  // A different node replaces the old one, which is detached, disconnected and stopped if it was
  // connected.
  if (impl_->attached != node) detachNode(impl_->attached);
  impl_->attached = std::move(node);
}

bool AVAudioEngine::connectToMainMixer(const std::shared_ptr<AVAudioSourceNode>& node, const AVAudioFormat& format) {
  // Only the attached node can be connected, with a stereo format at the node's own sample rate.
  if (node == nullptr || node != impl_->attached || format.channelCount != 2 ||
      node->format().sampleRate != format.sampleRate) {
    return false;
  }
  // Open captured the previous node's render block and rate, so a running client is stopped, and
  // start must be called again.
  stop();
  impl_->connected = node;
  return true;
}

void AVAudioEngine::prepare() {}

bool AVAudioEngine::startAndReturnError(std::string* error) {
  // A second start does nothing, even after the server has gone or the rate changed; stop and then
  // start reopens.
  if (impl_->started) return true;
  if (impl_->connected == nullptr || !impl_->connected->renderBlock()) {
    *error = "no source node is connected";
    return false;
  }
  // A partial open, such as a client whose ports failed to register, is undone here.
  if (!impl_->Open(error)) {
    impl_->Close();
    return false;
  }
  impl_->started = true;
  return true;
}

void AVAudioEngine::stop() {
  impl_->Close();
  impl_->started = false;
}

bool AVAudioEngine::isRunning() const {
  // started stays true after a shutdown or a rate change, so both flags are checked too.
  return impl_->started && !impl_->serverGone.load() && !impl_->rateChanged.load();
}

void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioSourceNode>& node) {
  if (node == nullptr || node != impl_->connected) return;
  stop();
  impl_->connected = nullptr;
}

void AVAudioEngine::detachNode(const std::shared_ptr<AVAudioSourceNode>& node) {
  if (node == nullptr || node != impl_->attached) return;
  // A connected node is disconnected first, which stops playback.
  disconnectNodeOutput(node);
  impl_->attached = nullptr;
}

std::string AVAudioEngine::clientName() const {
  // Empty when no client is open.
  return impl_->jack != nullptr ? jack_get_client_name(impl_->jack) : std::string();
}

}  // namespace corvane::audio
