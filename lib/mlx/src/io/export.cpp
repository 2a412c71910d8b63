/*
 * Writes traced functions into one .mlxfn file through a FunctionExporter whose copies share a
 * single Impl. Each call builds a signature from the arguments, traces the function on
 * placeholders and walks the graph into a tape. It then checks that every node's primitive has a
 * state layout before any byte is written. The header at the start of the file is rewritten with
 * the new trace count, and the trace is appended at the end. Constants are stored once per file
 * and keep their ids; other ids last one trace. After close, every further trace fails.
 */
#include <algorithm>
#include <unordered_map>

#include "core/fail.h"
#include "core/primitive_registry.h"
#include "graph/graph_walk.h"
#include "io/mlxfn_io.h"
#include "mlx/export.h"
#include "mlx/version.h"

namespace mlx::core {

namespace {

using ArgsFn = std::function<std::vector<array>(const Args&)>;
using KwargsFn = std::function<std::vector<array>(const Kwargs&)>;
using BothFn = std::function<std::vector<array>(const Args&, const Kwargs&)>;

}  // namespace

struct FunctionExporter::Impl {
  std::string path;
  MlxfnWriter out;
  BothFn fun;
  bool shapeless;
  // Set only by close; add_trace fails while it is true.
  bool closed = false;
  int32_t count = 0;
  // Traces written so far, as (positional count, keyword names, signatures).
  struct Signature {
    size_t positional;
    std::vector<std::string> names;
    std::vector<std::pair<Shape, Dtype>> inputs;
  };
  // One entry per written trace, so a later trace whose signature compares equal is rejected.
  std::vector<Signature> signatures;
  // Ids are keyed by array address. A trace's arrays die with it and a later
  // trace may get their addresses, so its ids are forgotten after it; only
  // constants, held alive for the whole file, keep theirs across traces.
  std::vector<array> keep_alive;
  std::unordered_map<std::uint64_t, std::uint64_t> constant_ids;
  std::unordered_map<std::uint64_t, std::uint64_t> trace_ids;
  // Never reset, so an id handed out in one trace is not reused by a later trace; 0 is never
  // issued.
  std::uint64_t next_id = 1;

  // Opening the writer truncates the file, and the header goes out at once with a count of zero,
  // so a file with no traces still holds a header.
  Impl(const std::string& p, BothFn f, bool s) : path(p), out(p), fun(std::move(f)), shapeless(s) {
    if (shapeless) {
      fail("export_function", "Shapeless export is not supported by this implementation.");
    }
    write_header();
  }

  void write_header() {
    // The version string and the two fixed-size fields come first, so rewriting them in place
    // leaves the traces after them untouched; seek_end then puts the next trace after everything
    // written.
    out.seek(0);
    out.string(version());
    out.i32(count);
    out.boolean(shapeless);
    out.seek_end();
  }

  // Rank and dtype must always agree; full shapes must also agree unless shapeless, so inputs
  // {2,3} and {4,3} of one dtype differ here but would match shapeless.
  bool same_signature(const Signature& a, const Signature& b) const {
    if (a.inputs.size() != b.inputs.size() || a.names != b.names || a.positional != b.positional) {
      return false;
    }
    for (size_t i = 0; i < a.inputs.size(); ++i) {
      if (a.inputs[i].second != b.inputs[i].second || a.inputs[i].first.size() != b.inputs[i].first.size() ||
          (!shapeless && a.inputs[i].first != b.inputs[i].first)) {
        return false;
      }
    }
    return true;
  }

  void add_trace(const Args& args, const Kwargs& kwargs) {
    if (closed) {
      fail("export_function", "Attempting to add a trace to a closed exporter.");
    }
    Signature sig;
    // Positional inputs come first, then keyword inputs in Kwargs iteration order; the importer
    // compares inputs by position in this same order.
    sig.positional = args.size();
    std::vector<array> all = args;
    for (auto& [name, a] : kwargs) {
      sig.names.push_back(name);
      all.push_back(a);
    }
    for (auto& a : all) {
      sig.inputs.emplace_back(a.shape(), a.dtype());
    }
    for (auto& s : signatures) {
      if (same_signature(s, sig)) {
        fail("export_function", "Attempting to export a function twice with the same signature is not allowed.");
      }
    }
    std::vector<array> placeholders = make_placeholders(all);
    Args p_args(placeholders.begin(), placeholders.begin() + args.size());
    Kwargs p_kwargs;
    for (size_t i = 0; i < sig.names.size(); ++i) {
      p_kwargs.insert({sig.names[i], placeholders[args.size() + i]});
    }
    std::vector<array> outputs = trace_function([&](const std::vector<array>&) { return fun(p_args, p_kwargs); },
                                                placeholders, "export_function");
    Tape tape = walk_graph(placeholders, outputs);
    // Every primitive is checked before the count is bumped or anything is written, so an unlisted
    // primitive leaves the file as it was.
    for (const auto& e : tape.entries) {
      if (e.kind == TapeEntry::Kind::Node && state_layout(e.value.primitive().name()) == nullptr) {
        fail("export_function", std::string("Unable to serialize primitive ") + e.value.primitive().name());
      }
    }
    // The signature is recorded only after the trace is written; a write error shows as a bad
    // stream after flush and throws runtime_error.
    ++count;
    write_header();
    write_trace(sig, placeholders, tape);
    signatures.push_back(sig);
    out.flush();
    if (!out.good()) {
      throw std::runtime_error("[export_function] Failed to write " + path);
    }
  }

  // Ids are written densely in order of first appearance, so exporting the
  // same function twice gives the same bytes; a constant keeps its id across
  // traces.
  std::uint64_t file_id(const array& a) {
    auto constant = constant_ids.find(a.id());
    if (constant != constant_ids.end()) {
      return constant->second;
    }
    // Example: the first new array gets 1 and the next new one gets 2; asking again for the first
    // returns 1 without advancing next_id.
    auto [it, inserted] = trace_ids.try_emplace(a.id(), next_id);
    if (inserted) {
      ++next_id;
    }
    return it->second;
  }

  void write_trace(const Signature& sig, const std::vector<array>& inputs, const Tape& tape) {
    trace_ids.clear();
    // Order is keyword names, input ids, input shapes and dtypes, output ids, then each tape entry
    // as an id and two flags; TraceParser::parse reads the same order.
    out.u64(sig.names.size());
    for (auto& n : sig.names) {
      out.string(n);
    }
    out.u64(inputs.size());
    for (auto& in : inputs) {
      out.u64(file_id(in));
    }
    out.u64(inputs.size());
    for (auto& in : inputs) {
      out.shape(in.shape());
      out.dtype(in.dtype());
    }
    out.u64(tape.outputs.size());
    for (auto& o : tape.outputs) {
      out.u64(file_id(o));
    }
    out.u64(tape.entries.size());
    for (const auto& e : tape.entries) {
      out.u64(file_id(e.value));
      switch (e.kind) {
        case TapeEntry::Kind::Input:
          out.boolean(false);
          out.boolean(false);
          break;
        case TapeEntry::Kind::Constant:
          out.boolean(false);
          out.boolean(true);
          // file_id runs before try_emplace, so a constant seen in an earlier trace returns its
          // old id, the insert fails and only the flags are written; a first-seen constant is kept
          // alive and its shape, dtype and bytes are written once for the whole file.
          if (constant_ids.try_emplace(e.value.id(), file_id(e.value)).second) {
            array c = e.value;
            c.make_row_contiguous();
            keep_alive.push_back(c);
            out.shape(e.value.shape());
            out.dtype(e.value.dtype());
            out.bytes(e.value.data<char>(), e.value.nbytes());
          }
          break;
        case TapeEntry::Kind::Node: write_node(e); break;
      }
    }
  }

  void write_node(const TapeEntry& e) {
    const Primitive& p = e.value.primitive();
    out.boolean(true);
    const auto& operands = e.value.inputs();
    out.u64(operands.size());
    for (auto& in : operands) {
      array r = in;
      // Operands made by Copy or StopGradient are followed back through their first input, so the
      // file names the array underneath instead.
      while (r.has_primitive() &&
             (std::string(r.primitive().name()) == "Copy" || std::string(r.primitive().name()) == "StopGradient")) {
        r = r.inputs()[0];
      }
      out.u64(file_id(r));
    }
    // Stream and device fields are always written as zero; the importer reads and ignores all
    // three.
    out.i32(0);  // stream index
    out.i32(0);  // cpu
    out.i32(0);
    out.string(p.name());
    write_state(out, state_layout(p.name()), p.state(), p.name());
    // Zero siblings means one output whose shape and dtype follow directly; otherwise all output
    // ids, shapes and dtypes follow as three counted lists.
    out.u64(e.outputs.size() - 1);
    if (e.outputs.size() == 1) {
      out.shape(e.value.shape());
      out.dtype(e.value.dtype());
      return;
    }
    out.u64(e.outputs.size());
    for (auto& o : e.outputs) {
      out.u64(file_id(o));
    }
    out.u64(e.outputs.size());
    for (auto& o : e.outputs) {
      out.shape(o.shape());
    }
    out.u64(e.outputs.size());
    for (auto& o : e.outputs) {
      out.dtype(o.dtype());
    }
  }
};

void FunctionExporter::operator()(const Args& args) { impl->add_trace(args, {}); }
void FunctionExporter::operator()(const Kwargs& kwargs) { impl->add_trace({}, kwargs); }
void FunctionExporter::operator()(const Args& args, const Kwargs& kwargs) { impl->add_trace(args, kwargs); }
void FunctionExporter::close() { impl->closed = true; }

// Copies of the returned exporter share the Impl, so traces added through any copy go to the same
// file.
FunctionExporter exporter(const std::string& path, const BothFn& fun, bool shapeless) {
  FunctionExporter e;
  e.impl = std::make_shared<FunctionExporter::Impl>(path, fun, shapeless);
  return e;
}

FunctionExporter exporter(const std::string& path, const ArgsFn& fun, bool shapeless) {
  return exporter(path, BothFn([fun](const Args& a, const Kwargs&) { return fun(a); }), shapeless);
}

FunctionExporter exporter(const std::string& path, const KwargsFn& fun, bool shapeless) {
  return exporter(path, BothFn([fun](const Args&, const Kwargs& k) { return fun(k); }), shapeless);
}

// Writes a single trace through a temporary exporter.
void export_function(const std::string& file, const ArgsFn& fun, const Args& args, bool shapeless) {
  exporter(file, fun, shapeless)(args);
}

void export_function(const std::string& file, const KwargsFn& fun, const Kwargs& kwargs, bool shapeless) {
  exporter(file, fun, shapeless)(kwargs);
}

void export_function(const std::string& file, const BothFn& fun, const Args& args, const Kwargs& kwargs,
                     bool shapeless) {
  exporter(file, fun, shapeless)(args, kwargs);
}

}  // namespace mlx::core
