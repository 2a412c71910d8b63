/*
 * Reads an .mlxfn file back into traces and picks one to replay when the imported function is
 * called. parse_file reads the header and gives each trace to a TraceParser. The parser maps file
 * ids to dense slots, requires every operand to be defined before use and bounds each shape. One
 * constant map is shared across traces, so a constant's data is read once. import_function then
 * folds constants, merges common steps and plans each trace's replay. A call packs positional then
 * keyword arguments and replays the first trace that fits, or throws a message listing every
 * trace.
 */
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "core/array_limit.h"
#include "core/primitive_registry.h"
#include "core/shape_arithmetic.h"
#include "graph/common_steps.h"
#include "graph/constant_folding.h"
#include "graph/mlxfn_trace.h"
#include "io/mlxfn_io.h"
#include "mlx/export.h"

namespace mlx::core {

namespace {

// Rejects any negative dimension, and any shape whose size for this dtype passes the array limit,
// before an array of that shape is built.
void check_shape(MlxfnReader& in, const Shape& shape, Dtype dtype) {
  for (auto d : shape) {
    if (d < 0) {
      in.fail("negative dimension in shape " + shape_to_string(shape));
    }
  }
  if (!detail::within_array_limit(shape, dtype)) {
    in.fail("shape " + shape_to_string(shape) + " is too large");
  }
}

struct ParsedFile {
  bool shapeless = false;
  std::vector<Trace> traces;
};

class TraceParser {
 public:
  // constants belongs to parse_file and outlives this parser, so constants read by earlier traces
  // stay visible here.
  TraceParser(MlxfnReader& in, std::unordered_map<uint64_t, array>& constants) : in_(in), constants_(constants) {}

  Trace parse() {
    Trace t;
    // Each count is bounded by a minimum element size: 8 for a length-prefixed string or a u64 id,
    // and 13 for a signature, an 8-byte shape count plus a 5-byte dtype.
    uint64_t n_kw = in_.count(8);
    for (uint64_t i = 0; i < n_kw; ++i) {
      t.keyword_names.push_back(in_.string());
    }
    uint64_t n_in = in_.count(8);
    std::vector<uint64_t> input_ids(n_in);
    for (auto& id : input_ids) {
      id = in_.u64();
    }
    uint64_t n_sig = in_.count(13);
    if (n_sig != n_in) {
      in_.fail("input signatures do not match the inputs");
    }
    if (n_kw > n_in) {
      in_.fail("more keyword names than inputs");
    }
    for (uint64_t i = 0; i < n_sig; ++i) {
      Shape s = in_.shape();
      Dtype d = in_.dtype();
      check_shape(in_, s, d);
      t.input_shapes.push_back(s);
      t.input_dtypes.push_back(d);
    }
    // Inputs take slots 0 to n_in-1 in file order, but enter defined_ only when an Input tape
    // entry names them.
    for (auto id : input_ids) {
      if (slots_.count(id)) {
        in_.fail("an input id repeats");
      }
      t.input_slots.push_back(define(id));
    }
    std::vector<uint64_t> output_ids(in_.count(8));
    for (auto& id : output_ids) {
      id = in_.u64();
    }
    // A tape entry is at least 9 bytes, an 8-byte id and one flag.
    uint64_t tape = in_.count(9);
    for (uint64_t i = 0; i < tape; ++i) {
      entry(t);
    }
    // An output comes from defined_, or else may be an input no entry defined; a function
    // returning its first argument unchanged outputs slot 0.
    for (auto id : output_ids) {
      auto it = defined_.find(id);
      auto named = slots_.find(id);
      if (it != defined_.end()) {
        t.output_slots.push_back(it->second);
      } else if (named != slots_.end() && named->second < t.input_slots.size()) {
        t.output_slots.push_back(named->second);  // an input returned as it is
      } else {
        in_.fail("an output is not defined by the trace");
      }
    }
    t.slot_count = slots_.size();
    return t;
  }

 private:
  // Slots are handed out densely in call order: inputs first, then constants and node outputs as
  // their entries appear.
  size_t define(uint64_t id) {
    size_t slot = slots_.size();
    slots_[id] = slot;
    return slot;
  }

  // Tape entries must come in dependency order, since an operand id has to be defined already.
  size_t use(uint64_t id) {
    auto it = defined_.find(id);
    if (it == defined_.end()) {
      in_.fail("an operand is used before it is defined");
    }
    return it->second;
  }

  void entry(Trace& t) {
    uint64_t id = in_.u64();
    bool has_primitive = in_.boolean();
    if (!has_primitive) {
      bool is_constant = in_.boolean();
      if (!is_constant) {
        auto it = slots_.find(id);
        if (it == slots_.end() || it->second >= t.input_slots.size()) {
          in_.fail("an input entry names no input");
        }
        defined_[id] = it->second;
        return;
      }
      if (defined_.count(id)) {
        in_.fail("an id is defined twice");
      }
      auto known = constants_.find(id);
      // Three cases: an id unseen in every earlier trace has its data read here; an id already
      // read by this parser fails as written twice; an id read by an earlier trace is reused with
      // no bytes, as the exporter writes each constant once per file.
      if (known == constants_.end() || new_constants_.count(id)) {
        if (known != constants_.end()) {
          in_.fail("a constant is written twice");
        }
        Shape shape = in_.shape();
        Dtype dtype = in_.dtype();
        check_shape(in_, shape, dtype);
        // Built without data first so its byte size can be checked against the bytes left.
        array c(shape, dtype, nullptr, {});
        // The file must hold the data before we allocate room for it.
        if (c.nbytes() > in_.remaining()) {
          in_.fail("truncated constant: " + std::to_string(c.nbytes()) + " bytes declared, " +
                   std::to_string(in_.remaining()) + " left in the file");
        }
        auto buffer = detail::allocate_buffer(c.nbytes());
        in_.bytes(buffer->ptr, c.nbytes());
        c.set_data(std::move(buffer));
        known = constants_.emplace(id, c).first;
        new_constants_.insert({id, true});
      }
      size_t slot = define(id);
      defined_[id] = slot;
      t.constants.emplace_back(slot, known->second);
      return;
    }
    TraceStep step;
    uint64_t n_inputs = in_.count(8);
    for (uint64_t i = 0; i < n_inputs; ++i) {
      step.inputs.push_back(use(in_.u64()));
    }
    in_.i32();  // stream index: meaningless across processes
    in_.i32();  // device type: every node runs on the CPU here
    in_.i32();  // device index
    std::string name = in_.string();
    const char* layout = state_layout(name);
    // Unknown primitive names throw without a byte position, unlike in_.fail.
    if (layout == nullptr) {
      throw std::runtime_error("[import_function] Unable to deserialize primitive " + name);
    }
    StateFields state = read_state(in_, layout);
    try {
      step.primitive = make_primitive(name, state);
    } catch (const std::invalid_argument& e) {
      in_.fail(e.what());
    }
    uint64_t siblings = in_.u64();
    std::vector<uint64_t> ids;
    // Zero siblings means one output carrying the node's own id; otherwise siblings 2, say, needs
    // exactly 3 ids, 3 shapes and 3 dtypes, and one id must be the node's.
    if (siblings == 0) {
      ids.push_back(id);
      Shape s = in_.shape();
      Dtype d = in_.dtype();
      check_shape(in_, s, d);
      step.shapes.push_back(s);
      step.dtypes.push_back(d);
    } else {
      uint64_t n = in_.count(8);
      if (n != siblings + 1) {
        in_.fail("the output count does not match the sibling count");
      }
      for (uint64_t i = 0; i < n; ++i) {
        ids.push_back(in_.u64());
      }
      // Shape lists use minimum 8 for each shape's count prefix; dtype lists use 5, a 4-byte code
      // and a 1-byte size.
      if (in_.count(8) != n) {
        in_.fail("output shapes do not match the outputs");
      }
      for (uint64_t i = 0; i < n; ++i) {
        step.shapes.push_back(in_.shape());
      }
      if (in_.count(5) != n) {
        in_.fail("output dtypes do not match the outputs");
      }
      for (uint64_t i = 0; i < n; ++i) {
        step.dtypes.push_back(in_.dtype());
        // Checked here, once both the shape and the dtype of output i are known.
        check_shape(in_, step.shapes[i], step.dtypes[i]);
      }
      bool listed = false;
      for (auto o : ids) {
        listed = listed || o == id;
      }
      if (!listed) {
        in_.fail("a node's id is not among its outputs");
      }
    }
    // Each output id gets a fresh slot in listed order; an id already defined fails.
    for (auto o : ids) {
      if (defined_.count(o)) {
        in_.fail("an id is defined twice");
      }
      size_t slot = define(o);
      defined_[o] = slot;
      step.outputs.push_back(slot);
    }
    t.steps.push_back(std::move(step));
  }

  MlxfnReader& in_;
  std::unordered_map<uint64_t, array>& constants_;
  // Constant ids whose data this parser read.
  std::unordered_map<uint64_t, bool> new_constants_;
  std::unordered_map<uint64_t, size_t> slots_;    // every id named in the trace
  std::unordered_map<uint64_t, size_t> defined_;  // ids available to later entries
};

ParsedFile parse_file(const std::string& path) {
  MlxfnReader in(path);
  // Header order matches the exporter: version string, trace count, shapeless flag.
  in.string();  // writer version, not checked
  int32_t count = in.i32();
  ParsedFile file;
  file.shapeless = in.boolean();
  if (count < 0) {
    in.fail("negative trace count");
  }
  std::unordered_map<uint64_t, array> constants;
  for (int32_t i = 0; i < count; ++i) {
    TraceParser parser(in, constants);
    file.traces.push_back(parser.parse());
  }
  // Any bytes after the last trace fail the whole file.
  if (in.remaining() != 0) {
    in.fail("unexpected bytes after the last trace");
  }
  return file;
}

// Dtype and rank must always match; the full shape matters only when shapeless is false, so
// shapeless {5,3} fits a trace of {2,3}.
bool signature_matches(const array& a, const Shape& shape, Dtype dtype, bool shapeless) {
  if (a.dtype() != dtype || a.ndim() != shape.size()) {
    return false;
  }
  return shapeless || a.shape() == shape;
}

std::string describe(const Shape& s, Dtype t) { return shape_to_string(s) + " " + dtype_to_string(t); }

}  // namespace

struct ImportedFunction::Impl {
  ParsedFile file;
};

ImportedFunction import_function(const std::string& file) {
  ImportedFunction f;
  f.impl = std::make_shared<ImportedFunction::Impl>();
  f.impl->file = parse_file(file);
  for (Trace& trace : f.impl->file.traces) {
    // Each trace is changed in place in this order, and plan_replay runs last, on the steps the
    // two passes leave.
    fold_constant_steps(trace, f.impl->file.shapeless);
    merge_common_steps(trace);
    plan_replay(trace);
  }
  return f;
}

std::vector<array> ImportedFunction::operator()(const Args& args) const { return (*this)(args, Kwargs{}); }

std::vector<array> ImportedFunction::operator()(const Kwargs& kwargs) const { return (*this)(Args{}, kwargs); }

std::vector<array> ImportedFunction::operator()(const Args& args, const Kwargs& kwargs) const {
  // A default-constructed ImportedFunction has no impl and cannot be called.
  if (!impl) {
    throw std::invalid_argument("[import_function::call] The function was not imported.");
  }
  const ParsedFile& file = impl->file;
  // Keyword arguments are matched in name order (a std::map iterates sorted).
  std::vector<array> inputs = args;
  for (auto& [name, a] : kwargs) {
    inputs.push_back(a);
  }
  // Traces are tried in file order and the first fit wins: equal input count, every keyword name
  // of the trace present in kwargs, then each input's signature by position.
  for (const auto& trace : file.traces) {
    if (trace.input_slots.size() != inputs.size()) {
      continue;
    }
    bool names_ok = true;
    for (auto& name : trace.keyword_names) {
      names_ok = names_ok && kwargs.count(name);
    }
    bool sig_ok = names_ok;
    for (size_t i = 0; sig_ok && i < inputs.size(); ++i) {
      sig_ok = signature_matches(inputs[i], trace.input_shapes[i], trace.input_dtypes[i], file.shapeless);
    }
    if (sig_ok) {
      return replay(trace, inputs, file.shapeless);
    }
  }
  std::ostringstream msg;
  msg << "[import_function::call] No imported function found which matches the given positional and keyword "
         "arguments. Possible functions include:\n";
  int n = 1;
  for (const auto& trace : file.traces) {
    size_t kw = trace.keyword_names.size();
    // Parsing keeps keyword names no more than inputs, so pos cannot wrap; 3 inputs with keyword b
    // print as 1, 2 and b.
    size_t pos = trace.input_slots.size() - kw;
    msg << " " << n++ << ". Function with " << pos << " positional inputs and " << kw << " keyword inputs:\n";
    for (size_t i = 0; i < trace.input_slots.size(); ++i) {
      msg << "   " << (i < pos ? std::to_string(i + 1) : trace.keyword_names[i - pos]) << ": "
          << describe(trace.input_shapes[i], trace.input_dtypes[i]) << "\n";
    }
  }
  msg << "\nCalled with " << args.size() << " positional inputs and " << kwargs.size() << " keyword inputs:\n";
  for (size_t i = 0; i < args.size(); ++i) {
    msg << "  " << i + 1 << ": " << describe(args[i].shape(), args[i].dtype()) << "\n";
  }
  for (auto& [name, a] : kwargs) {
    msg << "  " << name << ": " << describe(a.shape(), a.dtype()) << "\n";
  }
  throw std::invalid_argument(msg.str());
}

}  // namespace mlx::core
