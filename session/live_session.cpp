#include "session/live_session.h"

#include "session/live_session_internal.h"

LiveSession::~LiveSession() { Stop(); }

void LiveSession::RequestResetWithFade() { ilvarort::core::RequestResetWithFade(*runner); }

namespace {

// Disposes of a MIDI object the session holds and marks it as none (0).
void DisposeMidiObject(corvane::midi::MIDIObjectRef& object,
                       corvane::midi::OSStatus (*dispose)(corvane::midi::MIDIObjectRef)) {
  if (object == 0) return;
  dispose(object);
  object = 0;
}

// The selected source first, then the virtual input, the port and the client.
void DisposeMidi(LiveSession& session) {
  using namespace corvane::midi;
  if (session.midiSelection.activeEndpoint != 0 && session.midiInputPort != 0) {
    MIDIPortDisconnectSource(session.midiInputPort, session.midiSelection.activeEndpoint);
  }
  session.midiSelection = MidiSourceSelection{};
  DisposeMidiObject(session.midiVirtualInput, &MIDIEndpointDispose);
  DisposeMidiObject(session.midiInputPort, &MIDIPortDispose);
  DisposeMidiObject(session.midiClient, &MIDIClientDispose);
}

// Ends in the runner every note the session applied, then forgets all notes.
void ReleaseAllNotes(LiveSession& session) {
  std::lock_guard<std::mutex> lock(session.notesMutex);
  if (session.runner) {
    for (int note = 0; note < 128; ++note) {
      if (session.appliedNotes.test(note)) session.runner->set_note_off(note);
    }
  }
  session.appNotes.reset();
  session.sourceNotes.reset();
  session.virtualNotes.reset();
  session.appliedNotes.reset();
  for (auto& flag : session.activeNotes) flag.store(false);
}

void TearDownAudioOutput(LiveSession& session) {
  if (session.audioEngine) session.audioEngine->stop();
  if (session.audioEngine && session.sourceNode) {
    session.audioEngine->disconnectNodeOutput(session.sourceNode);
    session.audioEngine->detachNode(session.sourceNode);
  }
  session.sourceNode.reset();
  session.audioEngine.reset();
  session.renderState.reset();
}

void TearDownRunner(LiveSession& session) {
  if (!session.runner) return;
  session.runner->stop();
  session.runner->unload();
  session.runner.reset();
}

void ForgetSessionState(LiveSession& session) {
  session.prefillModelLoaded = false;
  session.bankRoot.clear();
  session.resourcesPath.clear();
  session.sessionId.clear();
  session.modelId.clear();
  session.promptText.clear();
  session.audioLabel.clear();
  session.engineText.clear();
  session.prompts.clear();
  session.weights.clear();
  session.blendRevision = 0;
  session.appliedPromptRevision = 0;
}

}  // namespace

// MIDI goes first so that no input reaches the notes being released, and
// the output before the runner whose rings it drains.
void LiveSession::Stop() {
  running = false;
  playing.store(false);
  midiStopping.store(true);
  midiSetupChanged.store(false);
  DisposeMidi(*this);
  ReleaseAllNotes(*this);
  TearDownAudioOutput(*this);
  TearDownRunner(*this);
  ForgetSessionState(*this);
  if (lease.held()) lease.Release();
}

bool LiveSession::StopSession(const std::string& requestedSessionId, std::string& code, std::string& message) {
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
