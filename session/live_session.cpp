#include "session/live_session.h"

#include "session/live_session_internal.h"

LiveSession::~LiveSession() { Stop(); }

void LiveSession::RequestResetWithFade() { ilvarort::core::RequestResetWithFade(*runner_); }

namespace {

// Disposes of a MIDI object the session holds and marks it as none (0).
void DisposeMidiObject(corvane::midi::MIDIObjectRef& object,
                       corvane::midi::OSStatus (*dispose)(corvane::midi::MIDIObjectRef)) {
  if (object == 0) return;
  dispose(object);
  object = 0;
}

}  // namespace

// The selected source first, then the virtual input, the port and the client.
void LiveSession::DisposeMidi() {
  using namespace corvane::midi;
  if (midiSelection_.activeEndpoint != 0 && midiInputPort_ != 0) {
    MIDIPortDisconnectSource(midiInputPort_, midiSelection_.activeEndpoint);
  }
  midiSelection_ = MidiSourceSelection{};
  DisposeMidiObject(midiVirtualInput_, &MIDIEndpointDispose);
  DisposeMidiObject(midiInputPort_, &MIDIPortDispose);
  DisposeMidiObject(midiClient_, &MIDIClientDispose);
}

// Ends in the runner every note the session applied, then forgets all notes.
void LiveSession::ReleaseAllNotes() {
  std::lock_guard<std::mutex> lock(notesMutex_);
  if (runner_) {
    for (int note = 0; note < 128; ++note) {
      if (appliedNotes_.test(note)) runner_->set_note_off(note);
    }
  }
  appNotes_.reset();
  sourceNotes_.reset();
  virtualNotes_.reset();
  appliedNotes_.reset();
  for (auto& flag : activeNotes_) flag.store(false);
}

void LiveSession::TearDownAudioOutput() {
  if (audioEngine_) audioEngine_->stop();
  if (audioEngine_ && sourceNode_) {
    audioEngine_->disconnectNodeOutput(sourceNode_);
    audioEngine_->detachNode(sourceNode_);
  }
  sourceNode_.reset();
  audioEngine_.reset();
  renderState_.reset();
}

void LiveSession::TearDownRunner() {
  if (!runner_) return;
  runner_->stop();
  runner_->unload();
  runner_.reset();
}

void LiveSession::ForgetSessionState() {
  prefillModelLoaded_ = false;
  bankRoot_.clear();
  resourcesPath_.clear();
  sessionId_.clear();
  modelId_.clear();
  promptText_.clear();
  audioLabel_.clear();
  engineText_.clear();
  prompts_.clear();
  weights_.clear();
  blendRevision_ = 0;
  appliedPromptRevision_ = 0;
}

// MIDI goes first so that no input reaches the notes being released, and
// the output before the runner whose rings it drains.
void LiveSession::Stop() {
  running_ = false;
  playing_.store(false);
  midiStopping_.store(true);
  midiSetupChanged_.store(false);
  DisposeMidi();
  ReleaseAllNotes();
  TearDownAudioOutput();
  TearDownRunner();
  ForgetSessionState();
  if (lease_.held()) lease_.Release();
}

bool LiveSession::StopSession(const std::string& requestedSessionId, std::string& code, std::string& message) {
  if (!running_) return Fail(code, message, "no_active_session", kNoActiveSessionMessage);
  if (requestedSessionId != sessionId_) {
    return Fail(code, message, "session_mismatch", kSessionMismatchMessage);
  }
  Stop();
  return true;
}

bool LiveSession::RequireHealthySession(const std::string& requestedSessionId, std::string& code,
                                        std::string& message) const {
  if (!running_) return Fail(code, message, "no_active_session", kNoActiveSessionMessage);
  if (requestedSessionId != sessionId_) {
    return Fail(code, message, "session_mismatch", kSessionMismatchMessage);
  }
  // An output that stopped on its own no longer drains the rings, so the
  // session is as dead as one whose generation failed.
  const bool audioStopped = !audioEngine_ || !audioEngine_->isRunning();
  if (!runner_ || runner_->failed.load() || !runner_->running.load() || audioStopped) {
    return Fail(code, message, "generation_failed", "Ilvaro audio generation has stopped");
  }
  return true;
}
