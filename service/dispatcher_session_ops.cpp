// "start", "update", transport, notes, MIDI source, banks and prefill.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/dispatcher_internal.h"
#include "service/envelopes.h"
#include "service/field_readers.h"
#include "service/model_paths.h"
#include "service/operation_results.h"
#include "service/request_readers.h"
#include "service/roster_readers.h"
#include "session/live_session.h"

namespace json = corvane::json;

namespace {

// The fields every start reads before its instrument's own.
struct StartCommon {
  // These are raw strings as sent. The two paths become filesystem paths only after
  // ValidateModelPaths in Start accepts them.
  std::string sessionId;
  std::string modelId;
  std::string modelPath;
  std::string resourcesPath;
  bool playing = false;
  // The complete control set. Start parses the whole object, while update parses a partial object
  // over the session's current controls.
  Controls controls;
};

bool ReadStartCommon(const json::Object& request, StartCommon& common, std::string& error) {
  // The common fields are read in a fixed order, and the first bad one supplies the error.
  // Controls come last, and a missing controls key gets the same message as one of the wrong type.
  if (!ReadSessionId(request, common.sessionId, error) ||
      !ReadString(request, "modelId", common.modelId, 1, 200, error) ||
      !ReadString(request, "modelPath", common.modelPath, 1, 1024, error) ||
      !ReadString(request, "resourcesPath", common.resourcesPath, 1, 1024, error) ||
      !ReadTransport(request, "transport", common.playing, error)) {
    return false;
  }
  const json::Value* controls = json::Find(request, "controls");
  if (controls == nullptr || !controls->IsObject()) {
    error = "controls must be an object";
    return false;
  }
  // Start passes true here, where UpdateSession passes false with the current controls as the
  // base.
  return ParseControls(*controls->AsObject(), true, common.controls, error);
}

// The revisions, the roster without audio prompts and its weights.
struct StartRoster {
  std::uint64_t promptRevision = 0;
  std::uint64_t blendRevision = 0;
  std::vector<VortanPrompt> prompts;
  std::vector<float> weights;
};

bool ReadStartRoster(const json::Object& request, InstrumentId instrument, StartRoster& roster, std::string& error) {
  if (!ReadPositiveRevision(request, "promptRevision", roster.promptRevision, error) ||
      !ReadPositiveRevision(request, "blendRevision", roster.blendRevision, error)) {
    return false;
  }
  // Any instrument but AXO7 takes the Vortan reader. Start calls this only for Vortan and AXO7.
  const bool read = instrument == InstrumentId::Axo7
                        ? ReadAxo7Prompts(request, "prompts", false, roster.prompts, error)
                        : ReadVortanPrompts(request, "prompts", false, roster.prompts, error);
  return read && ReadVortanWeights(request, "weights", roster.prompts, roster.weights, error);
}

bool HasStartKeys(const RequestContext& context, InstrumentId instrument, std::string& error) {
  // Each instrument has its own exact key set: Skiv a single prompt and mode, Vortan a roster, and
  // AXO7 a roster plus mode and mixMode. Start checks the set right after instrumentId and before
  // any other value, so a wrong key set is reported ahead of a bad value.
  switch (instrument) {
    case InstrumentId::Skiv:
      return HasExactKeys(context,
                          {"sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "prompt", "controls",
                           "mode", "transport"},
                          error);
    case InstrumentId::Vortan:
      return HasExactKeys(context,
                          {"sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "promptRevision",
                           "blendRevision", "prompts", "weights", "controls", "transport"},
                          error);
    case InstrumentId::Axo7:
      return HasExactKeys(context,
                          {"sessionId", "instrumentId", "modelId", "modelPath", "resourcesPath", "promptRevision",
                           "blendRevision", "prompts", "weights", "controls", "mode", "mixMode", "transport"},
                          error);
  }
  // Reached only for a value outside the three enumerators, and then the request is refused.
  return false;
}

// The keys of a request that names an approved file besides "sessionId".
bool ReadPathAndIdentity(const json::Object& request, std::string& path, AudioPromptIdentity& identity,
                         std::string& error) {
  // The path is read before the identity, so a request that is bad in both reports the path.
  return ReadPath(request, path, error) && ReadAudioPromptIdentity(request, identity, error);
}

}  // namespace

json::Object Start(RequestContext& context) {
  const json::Object& request = context.request;
  std::string error;
  InstrumentId instrument = InstrumentId::Skiv;
  StartCommon common;
  // instrumentId is read first because it decides which exact key set the rest of the request must
  // match.
  if (!ReadInstrumentId(request, "instrumentId", instrument, error) || !HasStartKeys(context, instrument, error) ||
      !ReadStartCommon(request, common, error)) {
    return InvalidRequest(context, error);
  }
  std::filesystem::path modelPath;
  std::filesystem::path resourcesPath;
  // The model paths are checked against the bootstrap before any instrument field is read. A
  // refusal gets its own invalid_model_path code instead of an invalid-request answer.
  if (!ValidateModelPaths(context.bootstrap, common.modelId, common.modelPath, common.resourcesPath, modelPath,
                          resourcesPath, error)) {
    return Failure(context.requestId, "invalid_model_path", error);
  }

  LiveSession& session = context.session;
  std::string code;
  std::string message;
  bool started = false;
  // The instrument fields come after path validation, so a request with both a bad model path and
  // a bad prompt reports the path.
  if (instrument == InstrumentId::Skiv) {
    std::string prompt;
    bool solo = false;
    // The prompt may be empty (minimum length 0), unlike the other strings in a start.
    if (!ReadString(request, "prompt", prompt, 0, 4096, error) || !ReadMode(request, "mode", solo, error)) {
      return InvalidRequest(context, error);
    }
    started = session.StartSkiv(common.sessionId, common.modelId, modelPath, resourcesPath, prompt, common.controls,
                                solo, common.playing, code, message);
  } else {
    StartRoster roster;
    if (!ReadStartRoster(request, instrument, roster, error)) return InvalidRequest(context, error);
    if (instrument == InstrumentId::Vortan) {
      started = session.StartVortan(common.sessionId, common.modelId, modelPath, resourcesPath, roster.promptRevision,
                                    roster.blendRevision, std::move(roster.prompts), std::move(roster.weights),
                                    common.controls, common.playing, code, message);
    } else {
      bool solo = false;
      Axo7Mode mixMode = Axo7Mode::List;
      // Of the roster instruments, only AXO7 reads mode and then mixMode; a Vortan start carries
      // neither.
      if (!ReadMode(request, "mode", solo, error) || !ReadAxo7Mode(request, "mixMode", mixMode, error)) {
        return InvalidRequest(context, error);
      }
      started = session.StartAxo7(common.sessionId, common.modelId, modelPath, resourcesPath, roster.promptRevision,
                                  roster.blendRevision, std::move(roster.prompts), std::move(roster.weights),
                                  common.controls, solo, mixMode, common.playing, code, message);
    }
  }
  if (!started) return SessionFailure(context, code, message);
  // All three instruments answer with the same running result for the new session id.
  return Running(context, common.sessionId);
}

json::Object UpdateSession(RequestContext& context) {
  const json::Object& request = context.request;
  std::string error;
  // Update needs sessionId and at least one change field. It checks keys as a subset, not as an
  // exact set, because every change field is optional.
  const bool hasChange =
      HasKey(request, "prompt") || HasKey(request, "controls") || HasKey(request, "mode") || HasKey(request, "mixMode");
  if (!KeysAreSubset(request, {"requestId", "authToken", "op", "sessionId", "prompt", "controls", "mode", "mixMode"},
                     error) ||
      !HasKey(request, "sessionId") || !hasChange) {
    // This fixed message replaces whatever error KeysAreSubset wrote, so an unknown key and a
    // missing sessionId get the same answer.
    return InvalidRequest(context, "update requires sessionId and prompt, controls, mode, or mixMode");
  }
  std::string sessionId;
  if (!ReadSessionId(request, sessionId, error)) return InvalidRequest(context, error);

  // An empty optional means that setting is left alone. An empty prompt string is a real change to
  // an empty prompt.
  std::optional<std::string> prompt;
  if (HasKey(request, "prompt")) {
    prompt.emplace();
    if (!ReadString(request, "prompt", *prompt, 0, 4096, error)) return InvalidRequest(context, error);
  }
  std::optional<Controls> controls;
  if (const json::Value* value = json::Find(request, "controls")) {
    if (!value->IsObject()) return InvalidRequest(context, "controls must be an object");
    // An empty controls object is refused rather than taken as no change.
    if (value->AsObject()->empty()) return InvalidRequest(context, "controls must not be empty");
    // Starts from a copy of the session's current controls, and the request's partial object is
    // parsed over that copy.
    controls = context.session.controls();
    if (!ParseControls(*value->AsObject(), false, *controls, error)) return InvalidRequest(context, error);
  }
  std::optional<bool> solo;
  if (HasKey(request, "mode")) {
    solo.emplace(false);
    if (!ReadMode(request, "mode", *solo, error)) return InvalidRequest(context, error);
  }
  std::optional<Axo7Mode> mixMode;
  if (HasKey(request, "mixMode")) {
    // The instrument is checked before the value, so a non-AXO7 session answers
    // unsupported_instrument_operation even to a malformed mixMode.
    if (context.session.instrument() != InstrumentId::Axo7) {
      return Failure(context.requestId, "unsupported_instrument_operation", "mixMode requires an AXO7 session");
    }
    mixMode.emplace(Axo7Mode::List);
    if (!ReadAxo7Mode(request, "mixMode", *mixMode, error)) return InvalidRequest(context, error);
  }

  // Every field is parsed before this call, so a bad field fails the request while the session is
  // untouched.
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.Update(sessionId, prompt, controls, solo, mixMode, code, message);
  });
}

json::Object SetTransportOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  bool playing = false;
  if (!HasExactKeys(context, {"sessionId", "transport"}, error) || !ReadSessionId(context.request, sessionId, error) ||
      !ReadTransport(context.request, "transport", playing, error)) {
    return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.SetTransport(sessionId, playing, code, message);
  });
}

json::Object SetNotesOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  std::uint64_t sequence = 0;
  NoteSet notes;
  if (!HasExactKeys(context, {"sessionId", "sequence", "notes"}, error) ||
      !ReadSessionId(context.request, sessionId, error) ||
      !ReadSequence(context.request, "sequence", sequence, error) ||
      !ReadNotes(context.request, "notes", notes, error)) {
    return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.SetNotes(sessionId, sequence, notes, code, message);
  });
}

json::Object SetMidiSourceOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  if (!HasExactKeys(context, {"sessionId", "midiSourceId"}, error) ||
      !ReadSessionId(context.request, sessionId, error)) {
    return InvalidRequest(context, error);
  }
  std::optional<std::string> sourceId;
  // Find's result is used without a null check, which relies on the exact key set above to make
  // midiSourceId present. A JSON null skips the id read and is passed on as an empty optional.
  if (const json::Value* value = json::Find(context.request, "midiSourceId"); !value->IsNull()) {
    sourceId.emplace();
    if (!ReadMidiSourceId(context.request, *sourceId, error)) return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.SetMidiSource(sessionId, sourceId, code, message);
  });
}

json::Object SaveBankOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  std::int32_t bankIndex = 0;
  std::string path;
  // bankIndex must lie in 0 to 2, so a value of 3 or -1 is an invalid request.
  if (!HasExactKeys(context, {"sessionId", "bankIndex", "path"}, error) ||
      !ReadSessionId(context.request, sessionId, error) ||
      !ReadInteger(context.request, "bankIndex", 0, 2, bankIndex, error) || !ReadPath(context.request, path, error)) {
    return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    // Saving names only a path. Loading, below, also carries the five expected* fields that
    // identify the file.
    return context.session.SaveBank(sessionId, bankIndex, path, code, message);
  });
}

json::Object LoadBankOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  std::int32_t bankIndex = 0;
  std::string path;
  AudioPromptIdentity identity;
  if (!HasExactKeys(context,
                    {"sessionId", "bankIndex", "path", "expectedDevice", "expectedInode", "expectedSize",
                     "expectedMtimeNs", "expectedCtimeNs"},
                    error) ||
      !ReadSessionId(context.request, sessionId, error) ||
      !ReadInteger(context.request, "bankIndex", 0, 2, bankIndex, error) ||
      !ReadPathAndIdentity(context.request, path, identity, error)) {
    return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.LoadBank(sessionId, bankIndex, path, identity, code, message);
  });
}

json::Object FactoryResetOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  // Factory reset takes the session id and no other field.
  if (!ReadOnlySessionId(context, sessionId, error)) return InvalidRequest(context, error);
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.FactoryReset(sessionId, code, message);
  });
}

json::Object PrefillOp(RequestContext& context) {
  std::string error;
  std::string sessionId;
  std::string path;
  AudioPromptIdentity identity;
  // Prefill identifies its file the same way LoadBankOp does: a path plus the expected device,
  // inode, size and times.
  if (!HasExactKeys(context,
                    {"sessionId", "path", "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs",
                     "expectedCtimeNs"},
                    error) ||
      !ReadSessionId(context.request, sessionId, error) ||
      !ReadPathAndIdentity(context.request, path, identity, error)) {
    return InvalidRequest(context, error);
  }
  return RunningAfter(context, sessionId, [&](std::string& code, std::string& message) {
    return context.session.Prefill(sessionId, path, identity, code, message);
  });
}
