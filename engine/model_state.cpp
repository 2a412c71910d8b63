/*
 * Loads the exported model function and its numbered state arrays, keeps the three state copies
 * that reset, seed rotation, save and load work from, and releases them on unload. load_model
 * imports and compiles the function and reads the state file beside it into checkpoint. It copies
 * that into factory_state, finds the RNG key and previous-frame slots, then calls reset_state and
 * builds persistent_args. reset_state copies checkpoint into current_state and applies any seed
 * rotation; reset_to_factory first puts factory_state back into checkpoint. load_state replaces
 * only checkpoint, so a loaded file takes effect at the next reset_state.
 */
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "engine/mlx_engine_impl.h"
#include "engine/model_inputs.h"

namespace mx = mlx::core;

namespace ilvarort::core {

namespace detail {

// Swaps a trailing ".mlxfn" for "_state.safetensors", otherwise appends the suffix: "m/a.mlxfn"
// gives "m/a_state.safetensors", while "m/a.bin" gives "m/a.bin_state.safetensors".
std::string StatePathForModel(const std::string& model_path) {
  static const std::string kModelSuffix = ".mlxfn";
  static const std::string kStateSuffix = "_state.safetensors";
  // The size test comes first so that a path shorter than the suffix never gives compare an
  // underflowed start position.
  if (model_path.size() >= kModelSuffix.size() &&
      model_path.compare(model_path.size() - kModelSuffix.size(), kModelSuffix.size(), kModelSuffix) == 0) {
    return model_path.substr(0, model_path.size() - kModelSuffix.size()) + kStateSuffix;
  }
  return model_path + kStateSuffix;
}

// Used in error messages: a [1, 4, 12] array gives "[1, 4, 12]", and a rank-0 array gives "[]".
std::string ShapeText(const mx::array& a) {
  std::string text = "[";
  for (std::size_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(static_cast<int>(d)));
  }
  return text + "]";
}

// Matches [1, b, 1, kRvqDepth] with any b, or [1, 1, kRvqDepth]; the second dimension of the
// four-dimensional form is not checked, and any other rank fails.
bool IsPreviousFrameShape(const mx::array& a) {
  if (a.ndim() == 4) return a.shape(0) == 1 && a.shape(2) == 1 && a.shape(3) == kRvqDepth;
  if (a.ndim() == 3) return a.shape(0) == 1 && a.shape(1) == 1 && a.shape(2) == kRvqDepth;
  return false;
}

}  // namespace detail

namespace {

std::string StateName(std::size_t index) { return "state_" + std::to_string(index); }

// "state_0", "state_1", ... up to the first missing index; other arrays are ignored.
ArrayList ReadStateArrays(const std::unordered_map<std::string, mx::array>& arrays) {
  ArrayList state;
  // Stops at the first gap, so a file holding state_0, state_1 and state_3 yields two arrays; the
  // list is in index order, the order the state inputs take after kFirstStateInput.
  for (std::size_t i = 0;; ++i) {
    auto found = arrays.find(StateName(i));
    if (found == arrays.end()) break;
    state.push_back(found->second);
  }
  return state;
}

// Any uint32 array whose last dimension is 2 counts, whatever its leading dimensions, so a [3, 2]
// array of three keys matches as one candidate.
bool IsRngKey(const mx::array& a) { return a.dtype() == mx::uint32 && a.ndim() >= 1 && a.shape(-1) == 2; }

// The zeros are built in host memory first; a shape with a zero dimension, such as [1, 0,
// kRvqDepth], gives count 0 and an empty array.
mx::array ZerosInt32(const mx::Shape& shape) {
  std::size_t count = 1;
  for (auto dim : shape) count *= static_cast<std::size_t>(dim);
  std::vector<std::int32_t> values(count, 0);
  return mx::array(values.begin(), shape, mx::int32);
}

// A scalar input of shape [1]; built from host memory so it owns its buffer.
template <typename T>
mx::array ScalarInput(T value, mx::Dtype dtype) {
  std::vector<T> values{value};
  return mx::array(values.begin(), mx::Shape{1}, dtype);
}

// An input of the argument list as load creates it, before any frame.
mx::array InitialInput(std::size_t input) {
  // The three condition inputs start as all-zero [1, 1, kConditionTokenCount] and top-k as int32
  // 0. The forced tokens start as an empty [1, 0, kRvqDepth]. The four float settings fall through
  // the break to a float32 0.
  switch (input) {
    case kConditionInput:
    case kStyleFreeConditionInput:
    case kNoteFreeConditionInput: return ZerosInt32({1, 1, kConditionTokenCount});
    case kTopKInput: return ScalarInput<std::int32_t>(0, mx::int32);
    case kForcedTokensInput: return ZerosInt32({1, 0, kRvqDepth});
    case kTemperatureInput:
    case kStyleGuidanceInput:
    case kNoteGuidanceInput:
    case kDrumGuidanceInput: break;
  }
  return ScalarInput<float>(0.0f, mx::float32);
}

// The leading inputs, then the state arrays.
ArrayList InitialInputs(const ArrayList& state) {
  ArrayList inputs;
  for (std::size_t input = 0; input < kFirstStateInput; ++input) inputs.push_back(InitialInput(input));
  // The state follows the leading inputs, so input kFirstStateInput + i is state_i.
  inputs.insert(inputs.end(), state.begin(), state.end());
  return inputs;
}

// The state's one RNG key is the seed tensor; with none or several, seed
// rotation is off.
void IdentifySeedTensor(MLXEngine::Impl& engine) {
  // Runs over checkpoint, which at this point is the freshly loaded state; key_index ends on the
  // last match but is kept only when exactly one matched.
  int key_count = 0;
  int key_index = -1;
  for (std::size_t i = 0; i < engine.checkpoint.size(); ++i) {
    if (IsRngKey(engine.checkpoint[i])) {
      ++key_count;
      key_index = static_cast<int>(i);
    }
  }
  if (key_count == 1) {
    engine.seed_tensor_index = key_index;
    const std::string line = "[MLXEngine] Seed tensor index identified dynamically: " + std::to_string(key_index);
    detail::PrintLine(line);
    engine.add_log(line);
  } else {
    engine.seed_tensor_index = -1;
    const std::string line =
        "[MLXEngine] WARNING: Expected exactly one uint32 array of shape [..., 2] in model state "
        "(RNG key), but found " +
        std::to_string(key_count) + ". Seed rotation will be disabled.";
    detail::PrintErrorLine(line);
    engine.add_log(line);
  }
}

// The last state array of the previous-frame shape, or -1.
std::int32_t FindPreviousFrameSlot(const ArrayList& state) {
  // Later matches overwrite earlier ones, so with two slots of that shape the higher index wins.
  std::int32_t slot = -1;
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (detail::IsPreviousFrameShape(state[i])) slot = static_cast<std::int32_t>(i);
  }
  return slot;
}

// Drops the function, its compiled wrapper and all three state copies; persistent_args,
// previous_frame_slot and seed_tensor_index are left as they are.
void ReleaseModel(MLXEngine::Impl& engine) {
  engine.model_fn.reset();
  engine.compiled_model = nullptr;
  engine.current_state.clear();
  engine.checkpoint.clear();
  engine.factory_state.clear();
}

}  // namespace

bool MLXEngine::Impl::load_model(const std::string& path) {
  try {
    model_path = path;
    // Releasing before the import keeps the previous model's state arrays from sitting next to a
    // newly imported function.
    ReleaseModel(*this);

    detail::PrintLine("[MLXEngine] Loading mlxfn from: " + path);
    model_fn = mx::import_function(path);
    // The false argument is compile's shapeless flag, so the compiled function is traced for fixed
    // input shapes.
    compiled_model = mx::compile([function = *model_fn](const ArrayList& args) { return function(args); }, false);

    const std::string state_path = detail::StatePathForModel(path);
    detail::PrintLine("[MLXEngine] Loading state from: " + state_path);
    checkpoint = ReadStateArrays(mx::load_safetensors(state_path).first);
    // On this early return no exception is thrown, so the cleanup after the handlers does not run.
    if (checkpoint.empty()) {
      detail::PrintErrorLine("[MLXEngine] Failed to load any state arrays");
      return false;
    }
    // Forces the loaded arrays to be computed here, inside the try, before they are copied into
    // factory_state.
    mx::eval(checkpoint);
    factory_state = checkpoint;

    // Must run before reset_state, which reads seed_tensor_index when a rotation is set.
    IdentifySeedTensor(*this);
    previous_frame_slot = FindPreviousFrameSlot(checkpoint);
    if (previous_frame_slot < 0) {
      detail::PrintErrorLine(
          "[MLXEngine] WARNING: could not locate a previous_frame state slot; prefill and "
          "tokens_out will be unavailable.");
    }

    // reset_state fills current_state from checkpoint; persistent_args is then built from
    // checkpoint, which here holds the same arrays.
    reset_state();
    persistent_args = InitialInputs(checkpoint);
    mx::eval(persistent_args);

    // ready is set only on this path, after every step above has succeeded.
    ready = true;
    detail::PrintLine("[MLXEngine] Successfully loaded model and pre-allocated persistent args.");
    return true;
  } catch (const std::exception& e) {
    detail::PrintErrorLine(std::string("[MLXEngine] Failed to load model: ") + e.what());
  } catch (...) {
    detail::PrintErrorLine("[MLXEngine] Failed to load model: unknown exception");
  }
  model_fn.reset();
  compiled_model = nullptr;
  return false;
}

namespace {

// Key k of the rotated seed tensor is mx.random.key(42 + rotation + k), the
// sum taken as a 32-bit signed value and widened.
mx::array RotatedSeedKeys(const mx::array& keys_now, std::int32_t rotation) {
  // Each key is two uint32 words, so a [3, 2] tensor gives three keys; the stacked [2] keys are
  // reshaped back to the old shape. Example: rotation 5 gives seeds 47, 48 and 49.
  const std::size_t key_count = keys_now.size() / 2;
  ArrayList keys;
  keys.reserve(key_count);
  for (std::size_t k = 0; k < key_count; ++k) {
    // The sum is formed in uint32 so it wraps instead of overflowing, then is read back as signed;
    // rotation -50 with k 0 gives -8, which sign-extends to 2^64 - 8 as the 64-bit seed.
    const auto seed =
        static_cast<std::int32_t>(42u + static_cast<std::uint32_t>(rotation) + static_cast<std::uint32_t>(k));
    keys.push_back(mx::random::key(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed))));
  }
  return mx::reshape(mx::stack(keys, 0), keys_now.shape());
}

// Replaces the seed tensor of the current state; without one the rotation is
// refused in the log.
void ApplySeedRotation(MLXEngine::Impl& engine, std::int32_t rotation) {
  const int index = engine.seed_tensor_index;
  // The bounds test keeps a stale index from reaching past current_state.
  if (index >= 0 && static_cast<std::size_t>(index) < engine.current_state.size()) {
    engine.current_state[index] = RotatedSeedKeys(engine.current_state[index], rotation);
    detail::PrintLine("[MLXEngine] Applied seed rotation offset: " + std::to_string(rotation));
    return;
  }
  // A refused rotation goes to stderr and the engine log, while the success line above is only
  // printed.
  const std::string line = "[MLXEngine] ERROR: Seed rotation requested mx.random.key(" + std::to_string(rotation) +
                           "), but no unique RNG key tensor was identified in the model state. "
                           "Rotation was not applied.";
  detail::PrintErrorLine(line);
  engine.add_log(line);
}

// Ready while any slot holds a prompt, idle otherwise.
void ResetEncoderStatuses(MLXEngine::Impl& engine) {
  bool has_prompt = false;
  {
    // The slots are read under prompt_mutex; a slot counts when it is active or still holds text.
    // Both statuses get the same value.
    std::lock_guard<std::mutex> lock(engine.prompt_mutex);
    for (int slot = 0; slot < kPromptSlotCount; ++slot) {
      if (engine.slot_active[slot] || !engine.slot_texts[slot].empty()) has_prompt = true;
    }
  }
  const std::int32_t status = has_prompt ? kStatusReady : kStatusIdle;
  engine.text_encoder_status.store(status, std::memory_order_release);
  engine.quantizer_status.store(status, std::memory_order_release);
}

}  // namespace

void MLXEngine::Impl::reset_state() {
  // Does nothing before a successful load. seed_rotation is read on each reset, so a changed value
  // takes effect at the next reset; with 0, the checkpoint's own key stays.
  if (!compiled_model || checkpoint.empty()) return;
  current_state = checkpoint;
  const std::int32_t rotation = seed_rotation.load(std::memory_order_relaxed);
  if (rotation != 0) ApplySeedRotation(*this, rotation);
  ResetEncoderStatuses(*this);
}

void MLXEngine::Impl::reset_to_factory() {
  if (factory_state.empty()) {
    detail::PrintErrorLine("[MLXEngine] reset_to_factory called before load_model; ignoring.");
    return;
  }
  // Discards a checkpoint set by prefill or load_state and restarts from the arrays read at load
  // time.
  checkpoint = factory_state;
  reset_state();
}

namespace {

std::unordered_map<std::string, mx::array> NamedStateArrays(const ArrayList& state) {
  std::unordered_map<std::string, mx::array> arrays;
  // The names are those ReadStateArrays looks for, so a saved file loads back in the same order.
  for (std::size_t i = 0; i < state.size(); ++i) arrays.emplace(StateName(i), state[i]);
  return arrays;
}

// A step on a state file: an exception is reported as "[MLXEngine] Failed to
// <what>: ..." and fails the step.
template <typename Step>
bool ReportingExceptions(const char* what, const Step& step) {
  // Turns exceptions into false, so the save and load methods return a plain result; a step may
  // also return false itself after its own report.
  try {
    return step();
  } catch (const std::exception& e) {
    detail::PrintErrorLine(std::string("[MLXEngine] Failed to ") + what + ": " + e.what());
  } catch (...) {
    detail::PrintErrorLine(std::string("[MLXEngine] Failed to ") + what + ": unknown exception");
  }
  return false;
}

std::string DtypeText(const mx::array& a) {
  std::ostringstream text;
  // The dtype's text comes from MLX's stream output operator.
  text << a.dtype();
  return text.str();
}

}  // namespace

bool MLXEngine::Impl::save_state(const std::string& path) {
  return ReportingExceptions("save state", [&] {
    // Saves current_state, the live state, not checkpoint; no metadata is written.
    mx::save_safetensors(path, NamedStateArrays(current_state), {});
    return true;
  });
}

bool MLXEngine::Impl::save_state(const std::shared_ptr<mx::io::Writer>& out) {
  return ReportingExceptions("save state", [&] {
    mx::save_safetensors(out, NamedStateArrays(current_state), {});
    // MLX does not look at the writer once it has written, so a write that
    // failed (a full disk) is caught here.
    if (!out->good()) throw std::runtime_error("a write to " + out->label() + " failed");
    return true;
  });
}

bool MLXEngine::Impl::load_state(const std::string& path) {
  return ReportingExceptions("load state", [&] {
    ArrayList loaded = ReadStateArrays(mx::load_safetensors(path).first);
    // Count, shapes and element types are all checked against current_state before anything
    // changes, so a rejected file leaves checkpoint as it was.
    if (loaded.empty()) {
      detail::PrintErrorLine("[MLXEngine] Failed to load any state arrays from " + path);
      return false;
    }
    if (loaded.size() != current_state.size()) {
      detail::PrintErrorLine("[MLXEngine] State count mismatch in " + path + ": file has " +
                             std::to_string(loaded.size()) + " arrays, model expects " +
                             std::to_string(current_state.size()) + ".");
      return false;
    }
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      if (loaded[i].shape() != current_state[i].shape()) {
        detail::PrintErrorLine("[MLXEngine] State[" + std::to_string(i) + "] shape mismatch in " + path +
                               ": file has " + detail::ShapeText(loaded[i]) + ", model expects " +
                               detail::ShapeText(current_state[i]) + ".");
        return false;
      }
      // A state of other element types would fit the shapes yet fail the
      // model's first call after the restart.
      if (loaded[i].dtype() != current_state[i].dtype()) {
        detail::PrintErrorLine("[MLXEngine] State[" + std::to_string(i) + "] element type mismatch in " + path +
                               ": file has " + DtypeText(loaded[i]) + ", model expects " + DtypeText(current_state[i]) +
                               ".");
        return false;
      }
    }
    // Evaluated before the move so a read error is thrown here and reported by
    // ReportingExceptions. Only checkpoint is replaced; current_state changes at the next
    // reset_state.
    mx::eval(loaded);
    checkpoint = std::move(loaded);
    return true;
  });
}

void MLXEngine::Impl::unload() {
  // The inference thread is stopped before the style models, tokenizer and model arrays are
  // released.
  stop_inference_thread();
  release_style_models();
  release_tokenizer();
  ReleaseModel(*this);
}

}  // namespace ilvarort::core
