#include "session/live_session.h"

#include "session/live_session_internal.h"

LiveSession::~LiveSession() { Stop(); }

void LiveSession::RequestResetWithFade() { ilvarort::core::RequestResetWithFade(*runner); }

void LiveSession::Stop() {
  using namespace corvane::midi;
  running = false;
  playing.store(false);
  midiStopping.store(true);
  midiSetupChanged.store(false);

  if (midiSelection.activeEndpoint != 0 && midiInputPort != 0) {
    MIDIPortDisconnectSource(midiInputPort, midiSelection.activeEndpoint);
  }
  midiSelection = MidiSourceSelection{};
  if (midiVirtualInput != 0) {
    MIDIEndpointDispose(midiVirtualInput);
    midiVirtualInput = 0;
  }
  if (midiInputPort != 0) {
    MIDIPortDispose(midiInputPort);
    midiInputPort = 0;
  }
  if (midiClient != 0) {
    MIDIClientDispose(midiClient);
    midiClient = 0;
  }

  {
    std::lock_guard<std::mutex> lock(notesMutex);
    if (runner) {
      for (int note = 0; note < 128; ++note) {
        if (appliedNotes.test(note)) runner->set_note_off(note);
      }
    }
    appNotes.reset();
    sourceNotes.reset();
    virtualNotes.reset();
    appliedNotes.reset();
    for (auto& flag : activeNotes) flag.store(false);
  }

  if (audioEngine) audioEngine->stop();
  if (audioEngine && sourceNode) {
    audioEngine->disconnectNodeOutput(sourceNode);
    audioEngine->detachNode(sourceNode);
  }
  sourceNode.reset();
  audioEngine.reset();
  renderState.reset();

  if (runner) {
    runner->stop();
    runner->unload();
    runner.reset();
  }

  prefillModelLoaded = false;
  bankRoot.clear();
  resourcesPath.clear();
  sessionId.clear();
  modelId.clear();
  promptText.clear();
  audioLabel.clear();
  engineText.clear();
  prompts.clear();
  weights.clear();
  blendRevision = 0;
  appliedPromptRevision = 0;

  if (lease.held()) lease.Release();
}

bool LiveSession::StopSession(const std::string& requestedSessionId, std::string& code,
                              std::string& message) {
  if (!running) return Fail(code, message, "no_active_session", kNoActiveSessionMessage);
  if (requestedSessionId != sessionId) {
    return Fail(code, message, "session_mismatch", kSessionMismatchMessage);
  }
  Stop();
  return true;
}

bool LiveSession::RequireHealthySession(const std::string& requestedSessionId, std::string& code,
                                        std::string& message) const {
  if (!running) return Fail(code, message, "no_active_session", kNoActiveSessionMessage);
  if (requestedSessionId != sessionId) {
    return Fail(code, message, "session_mismatch", kSessionMismatchMessage);
  }
  // An output that stopped on its own no longer drains the rings, so the
  // session is as dead as one whose generation failed.
  const bool audioStopped = !audioEngine || !audioEngine->isRunning();
  if (!runner || runner->failed.load() || !runner->running.load() || audioStopped) {
    return Fail(code, message, "generation_failed", "Ilvaro audio generation has stopped");
  }
  return true;
}
