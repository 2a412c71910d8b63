// An AVAudioEngine-shaped output over JACK: one source node connected to
// the main mixer plays through a JACK client of its own, whose two output
// ports feed the first two physical playback ports. The node renders at its
// format's rate whatever rate the server runs at.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_output/audio_types.h"

namespace corvane::audio {

class AVAudioEngine {
 public:
  AVAudioEngine();
  ~AVAudioEngine();  // stops
  AVAudioEngine(const AVAudioEngine&) = delete;
  AVAudioEngine& operator=(const AVAudioEngine&) = delete;

  void attachNode(std::shared_ptr<AVAudioSourceNode> node);
  // Only an attached node in a stereo format; false otherwise.
  bool connectToMainMixer(const std::shared_ptr<AVAudioSourceNode>& node, const AVAudioFormat& format);
  void prepare();
  // Opens the JACK client (never starting a server), registers and connects
  // the ports and starts rendering. On failure `error` says why and nothing
  // stays open.
  bool startAndReturnError(std::string* error);
  void stop();
  // False after stop, and also once the server went away or changed its
  // sample rate: the engine then stopped on its own, without any render
  // call noticing, and renders nothing more.
  bool isRunning() const;
  // A node's connections change only while stopped, so these stop first.
  void disconnectNodeOutput(const std::shared_ptr<AVAudioSourceNode>& node);
  void detachNode(const std::shared_ptr<AVAudioSourceNode>& node);

  // The JACK client, while started (for inspection).
  std::string clientName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio
