// How tests reach the live session's private state and its test seams; a
// const session gives const access.
#pragma once

#include "session/live_session.h"

// Each accessor is an abbreviated function template, so the parameter's type, const included, is
// deduced from the argument. The auto& return gives an lvalue reference to the session's own
// member, so a test that assigns through it changes the session.
struct LiveSessionTestAccess {
  // A caller that stores the result in plain auto gets a copy, and later writes to it no longer
  // reach the session; bind it with auto& to keep writing through.
  static auto& hooks(auto& session) { return session.hooks_; }
  static auto& started(auto& session) { return session.started_; }
  static auto& running(auto& session) { return session.running_; }
  static auto& instrument(auto& session) { return session.instrument_; }
  static auto& sessionId(auto& session) { return session.sessionId_; }
  static auto& promptText(auto& session) { return session.promptText_; }
  static auto& engineText(auto& session) { return session.engineText_; }
  static auto& promptRevision(auto& session) { return session.promptRevision_; }
  static auto& promptKind(auto& session) { return session.promptKind_; }
  static auto& promptStatus(auto& session) { return session.promptStatus_; }
  static auto& prompts(auto& session) { return session.prompts_; }
  static auto& appliedPromptRevision(auto& session) { return session.appliedPromptRevision_; }
  static auto& mixMode(auto& session) { return session.mixMode_; }
  static auto& playing(auto& session) { return session.playing_; }
  static auto& lastNoteActivityMs(auto& session) { return session.lastNoteActivityMs_; }
  static auto& activeNotes(auto& session) { return session.activeNotes_; }
  static auto& midiClient(auto& session) { return session.midiClient_; }
  static auto& midiInputPort(auto& session) { return session.midiInputPort_; }
  static auto& midiVirtualInput(auto& session) { return session.midiVirtualInput_; }
  static auto& midiSelection(auto& session) { return session.midiSelection_; }
  static auto& lease(auto& session) { return session.lease_; }
  static auto& runner(auto& session) { return session.runner_; }
  static auto& renderState(auto& session) { return session.renderState_; }
  static auto& audioEngine(auto& session) { return session.audioEngine_; }
  // Each body names its member through a dependent type. A renamed member therefore fails to
  // compile only where that accessor is actually called.
  static auto& sourceNode(auto& session) { return session.sourceNode_; }
};
