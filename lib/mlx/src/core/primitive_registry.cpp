/*
 * Maps each primitive name a stored file may hold to a state layout string and a factory that
 * builds the CPU primitive from the parsed fields. registry() builds the table once, on first use.
 * state_layout answers which field types a name's stored state has, and make_primitive hands those
 * parsed fields to the name's factory. Names with no factory still carry a layout so their state
 * can be read; make_primitive turns them into Unimplemented primitives that keep that state.
 */
#include "core/primitive_registry.h"

#include <functional>
#include <unordered_map>

#include "core/primitives.h"

namespace mlx::core {

namespace {

using Factory = std::function<std::shared_ptr<Primitive>(const StateFields&)>;

// Each layout character stands for one stored field in order, and the factory reads the same
// positions. Comparing the factories shows the pattern: 'i' is read by field_int, 'f' by
// field_float, 'd' by field_double, 'b' by field_bool, 't' by field_dtype, 'I' by field_ints, 'L'
// by field_int64s and 'u' as uint64_t. An empty layout means no state.
struct Entry {
  const char* layout;
  Factory make;  // empty: parsed but not evaluated here
};

// Accepts only values in [0, count). For example, Reduce passes 6, so 0 through 5 map onto
// ReduceType And..Max, while 6 or -1 throws naming the primitive before any cast to the enum
// happens.
int32_t enum_field(const StateFields& f, size_t i, int32_t count, const char* name) {
  int32_t v = field_int(f, i);
  if (v < 0 || v >= count) {
    throw std::invalid_argument(std::string("[import_function] Invalid state value ") + std::to_string(v) +
                                " for primitive " + name + ".");
  }
  return v;
}

// Binds the op into the lambda so one factory per enum value can share this helper; the state
// argument is ignored because these names store no fields.
Factory unary(UnaryOp op) {
  return [op](const StateFields&) { return std::make_shared<Unary>(op); };
}
Factory binary(BinaryOp op) {
  return [op](const StateFields&) { return std::make_shared<Binary>(op); };
}

// Function-local static built by an immediately invoked lambda, so the table is filled once, on
// first call, with thread-safe initialisation, and returned by reference afterwards.
const std::unordered_map<std::string, Entry>& registry() {
  static const std::unordered_map<std::string, Entry> table = [] {
    std::unordered_map<std::string, Entry> t;
    // Plain unary names that carry no state. Log and Sqrt are absent here because their stored
    // state chooses between several UnaryOp values further down.
    const std::pair<const char*, UnaryOp> unaries[] = {
        {"Abs", UnaryOp::Abs},
        {"Ceil", UnaryOp::Ceil},
        {"Floor", UnaryOp::Floor},
        {"Round", UnaryOp::Round},
        {"Negative", UnaryOp::Negative},
        {"Sign", UnaryOp::Sign},
        {"Square", UnaryOp::Square},
        {"Exp", UnaryOp::Exp},
        {"Expm1", UnaryOp::Expm1},
        {"Log1p", UnaryOp::Log1p},
        {"Sin", UnaryOp::Sin},
        {"Cos", UnaryOp::Cos},
        {"Tan", UnaryOp::Tan},
        {"Sinh", UnaryOp::Sinh},
        {"Cosh", UnaryOp::Cosh},
        {"Tanh", UnaryOp::Tanh},
        {"ArcSin", UnaryOp::ArcSin},
        {"ArcCos", UnaryOp::ArcCos},
        {"ArcTan", UnaryOp::ArcTan},
        {"ArcSinh", UnaryOp::ArcSinh},
        {"ArcCosh", UnaryOp::ArcCosh},
        {"ArcTanh", UnaryOp::ArcTanh},
        {"Erf", UnaryOp::Erf},
        {"ErfInv", UnaryOp::ErfInv},
        {"Sigmoid", UnaryOp::Sigmoid},
        {"LogicalNot", UnaryOp::LogicalNot},
        {"Conjugate", UnaryOp::Conjugate},
        {"Real", UnaryOp::Real},
        {"Imag", UnaryOp::Imag},
        {"Copy", UnaryOp::Copy},
        {"StopGradient", UnaryOp::StopGradient},
    };
    for (auto& [name, op] : unaries) {
      // operator[] inserts or overwrites, so a name listed twice would keep its last entry.
      t[name] = {"", unary(op)};
    }
    // Equal and the bitwise operators are absent from this list because their stored state selects
    // the BinaryOp.
    const std::pair<const char*, BinaryOp> binaries[] = {
        {"Add", BinaryOp::Add},
        {"Subtract", BinaryOp::Subtract},
        {"Multiply", BinaryOp::Multiply},
        {"Divide", BinaryOp::Divide},
        {"Remainder", BinaryOp::Remainder},
        {"Power", BinaryOp::Power},
        {"Maximum", BinaryOp::Maximum},
        {"Minimum", BinaryOp::Minimum},
        {"LogAddExp", BinaryOp::LogAddExp},
        {"ArcTan2", BinaryOp::ArcTan2},
        {"LogicalAnd", BinaryOp::LogicalAnd},
        {"LogicalOr", BinaryOp::LogicalOr},
        {"Greater", BinaryOp::Greater},
        {"GreaterEqual", BinaryOp::GreaterEqual},
        {"Less", BinaryOp::Less},
        {"LessEqual", BinaryOp::LessEqual},
        {"NotEqual", BinaryOp::NotEqual},
    };
    for (auto& [name, op] : binaries) {
      t[name] = {"", binary(op)};
    }
    t["Select"] = {"", [](const StateFields&) { return std::make_shared<Select>(); }};
    t["DivMod"] = {"", [](const StateFields&) { return std::make_shared<DivMod>(); }};
    t["Matmul"] = {"", [](const StateFields&) { return std::make_shared<Matmul>(); }};
    t["Full"] = {"", [](const StateFields&) { return std::make_shared<Full>(); }};
    t["LogSumExp"] = {"", [](const StateFields&) { return std::make_shared<LogSumExp>(); }};
    // Depends is evaluated as an Identity. The string literal passed as its name lives for the
    // whole program, which Identity's raw pointer requires.
    t["Depends"] = {"", [](const StateFields&) { return std::make_shared<Identity>("Depends"); }};
    // An empty factory with an empty layout: no fields are parsed, and make_primitive returns an
    // Unimplemented for these names.
    t["MaskedScatter"] = {"", {}};
    t["QRF"] = {"", {}};

    t["AddMM"] = {"ff",
                  [](const StateFields& f) { return std::make_shared<AddMM>(field_float(f, 0), field_float(f, 1)); }};
    t["Arange"] = {"ddd", [](const StateFields& f) {
                     return std::make_shared<Arange>(field_double(f, 0), field_double(f, 1), field_double(f, 2));
                   }};
    // The stored order is kth then axis, while SortPrim takes axis then kth. Field 1 therefore
    // goes in as the axis and field 0 as kth; Partition below does the same.
    t["ArgPartition"] = {"ii", [](const StateFields& f) {
                           return std::make_shared<SortPrim>(SortKind::ArgPartition, field_int(f, 1), field_int(f, 0));
                         }};
    // Count 2 matches ArgReduceType, so 0 is ArgMin and 1 is ArgMax.
    t["ArgReduce"] = {"ii", [](const StateFields& f) {
                        return std::make_shared<ArgReduce>(static_cast<ArgReduceType>(enum_field(f, 0, 2, "ArgReduce")),
                                                           field_int(f, 1));
                      }};
    t["ArgSort"] = {
        "i", [](const StateFields& f) { return std::make_shared<SortPrim>(SortKind::ArgSort, field_int(f, 0)); }};
    // The offset is taken as the uint64_t alternative of field 2 directly with std::get, matching
    // the 'u' in the layout.
    t["AsStrided"] = {"ILu", [](const StateFields& f) {
                        return std::make_shared<AsStrided>(field_ints(f, 0), field_int64s(f, 1),
                                                           std::get<uint64_t>(f[2]));
                      }};
    t["AsType"] = {"t", [](const StateFields& f) { return std::make_shared<AsType>(field_dtype(f, 0)); }};
    // The index selects from this local table in its own order, e.g. 2 gives BitwiseXor and 4
    // gives RightShift. The numbering of BinaryOp itself does not matter here.
    t["BitwiseBinary"] = {"i", [](const StateFields& f) {
                            static const BinaryOp ops[] = {BinaryOp::BitwiseAnd, BinaryOp::BitwiseOr,
                                                           BinaryOp::BitwiseXor, BinaryOp::LeftShift,
                                                           BinaryOp::RightShift};
                            // enum_field bounds the index by 5, the size of ops, before the array
                            // is indexed.
                            return std::make_shared<Binary>(ops[enum_field(f, 0, 5, "BitwiseBinary")]);
                          }};
    // Stored state that is parsed by its layout but has no factory: BlockMaskedMM and the other
    // empty-factory entries become Unimplemented when built.
    t["BlockMaskedMM"] = {"i", {}};
    t["Broadcast"] = {"I", [](const StateFields& f) { return std::make_shared<Broadcast>(field_ints(f, 0)); }};
    t["BroadcastAxes"] = {"I", [](const StateFields& f) { return std::make_shared<BroadcastAxes>(field_ints(f, 0)); }};
    t["Cholesky"] = {"b", {}};
    t["Concatenate"] = {"i", [](const StateFields& f) { return std::make_shared<Concatenate>(field_int(f, 0)); }};
    // The seven fields fill ConvParams in its member order: five int lists, then the group count,
    // then the flip flag.
    t["Convolution"] = {"IIIIIib", [](const StateFields& f) {
                          return std::make_shared<Convolution>(
                              ConvParams{field_ints(f, 0), field_ints(f, 1), field_ints(f, 2), field_ints(f, 3),
                                         field_ints(f, 4), field_int(f, 5), field_bool(f, 6)});
                        }};
    t["CustomKernel"] = {"ssiiiiiiBbovbi", {}};
    t["DynamicSlice"] = {
        "II", [](const StateFields& f) { return std::make_shared<DynamicSlice>(field_ints(f, 0), field_ints(f, 1)); }};
    t["DynamicSliceUpdate"] = {
        "I", [](const StateFields& f) { return std::make_shared<DynamicSliceUpdate>(field_ints(f, 0)); }};
    t["Eig"] = {"b", {}};
    t["Eigh"] = {"sb", {}};
    // One stored name covers two ops: a true flag gives NaNEqual, false gives Equal.
    t["Equal"] = {"b", [](const StateFields& f) {
                    return std::make_shared<Binary>(field_bool(f, 0) ? BinaryOp::NaNEqual : BinaryOp::Equal);
                  }};
    t["ExpandDims"] = {"I", [](const StateFields& f) { return std::make_shared<ExpandDims>(field_ints(f, 0)); }};
    t["FFT"] = {"Ubb", {}};
    t["Flatten"] = {"ii",
                    [](const StateFields& f) { return std::make_shared<Flatten>(field_int(f, 0), field_int(f, 1)); }};
    t["Gather"] = {"II",
                   [](const StateFields& f) { return std::make_shared<Gather>(field_ints(f, 0), field_ints(f, 1)); }};
    t["GatherAxis"] = {"i", [](const StateFields& f) { return std::make_shared<GatherAxis>(field_int(f, 0)); }};
    t["GatherMM"] = {"bb", {}};
    t["GatherQMM"] = {"iiibbb", {}};
    t["Hadamard"] = {"f", {}};
    t["Inverse"] = {"bb", {}};
    t["LayerNorm"] = {"f", [](const StateFields& f) { return std::make_shared<LayerNorm>(field_float(f, 0)); }};
    t["LayerNormVJP"] = {"f", {}};
    // Index 0 is Log2, 1 is Log10 and 2 is the natural Log; anything else throws in enum_field.
    t["Log"] = {"i", [](const StateFields& f) {
                  static const UnaryOp ops[] = {UnaryOp::Log2, UnaryOp::Log10, UnaryOp::Log};
                  return std::make_shared<Unary>(ops[enum_field(f, 0, 3, "Log")]);
                }};
    t["NumberOfElements"] = {"Ibt", [](const StateFields& f) {
                               return std::make_shared<NumberOfElements>(field_ints(f, 0), field_bool(f, 1),
                                                                         field_dtype(f, 2));
                             }};
    t["Pad"] = {"III", [](const StateFields& f) {
                  return std::make_shared<Pad>(field_ints(f, 0), field_ints(f, 1), field_ints(f, 2));
                }};
    // Same kth-then-axis swap as ArgPartition.
    t["Partition"] = {"ii", [](const StateFields& f) {
                        return std::make_shared<SortPrim>(SortKind::Partition, field_int(f, 1), field_int(f, 0));
                      }};
    t["Quantize"] = {"iiib", {}};
    // The mode is read as a plain int and passed through without a range check, unlike the
    // enum-valued fields.
    t["QuantizedMatmul"] = {"iiib", [](const StateFields& f) {
                              return std::make_shared<QuantizedMatmul>(field_int(f, 0), field_int(f, 1),
                                                                       field_int(f, 2), field_bool(f, 3));
                            }};
    t["RandomBits"] = {
        "Ii", [](const StateFields& f) { return std::make_shared<RandomBits>(field_ints(f, 0), field_int(f, 1)); }};
    // Count 6 matches ReduceType And..Max.
    t["Reduce"] = {"iI", [](const StateFields& f) {
                     return std::make_shared<Reduce>(static_cast<ReduceType>(enum_field(f, 0, 6, "Reduce")),
                                                     field_ints(f, 1));
                   }};
    t["Reshape"] = {"I", [](const StateFields& f) { return std::make_shared<Reshape>(field_ints(f, 0)); }};
    t["RMSNorm"] = {"f", [](const StateFields& f) { return std::make_shared<RMSNorm>(field_float(f, 0)); }};
    t["RMSNormVJP"] = {"f", {}};
    t["RoPE"] = {"ibffb", [](const StateFields& f) {
                   return std::make_shared<RoPE>(field_int(f, 0), field_bool(f, 1), field_float(f, 2),
                                                 field_float(f, 3), field_bool(f, 4));
                 }};
    t["ScaledDotProductAttention"] = {"fbbb", [](const StateFields& f) {
                                        return std::make_shared<ScaledDotProductAttention>(
                                            field_float(f, 0), field_bool(f, 1), field_bool(f, 2), field_bool(f, 3));
                                      }};
    // Count 5 matches ScanType Max..LogAddExp; the two flags are reverse then inclusive.
    t["Scan"] = {"iibb", [](const StateFields& f) {
                   return std::make_shared<Scan>(static_cast<ScanType>(enum_field(f, 0, 5, "Scan")), field_int(f, 1),
                                                 field_bool(f, 2), field_bool(f, 3));
                 }};
    // Count 5 matches UpdateReduce Max..None, shared with SliceUpdate.
    t["Scatter"] = {"iI", [](const StateFields& f) {
                      return std::make_shared<Scatter>(static_cast<UpdateReduce>(enum_field(f, 0, 5, "Scatter")),
                                                       field_ints(f, 1));
                    }};
    // Count 2 matches ScatterAxisReduce Sum and None.
    t["ScatterAxis"] = {"ii", [](const StateFields& f) {
                          return std::make_shared<ScatterAxis>(
                              static_cast<ScatterAxisReduce>(enum_field(f, 0, 2, "ScatterAxis")), field_int(f, 1));
                        }};
    t["Slice"] = {"III", [](const StateFields& f) {
                    return std::make_shared<Slice>(field_ints(f, 0), field_ints(f, 1), field_ints(f, 2));
                  }};
    t["SliceUpdate"] = {"iIII", [](const StateFields& f) {
                          return std::make_shared<SliceUpdate>(
                              static_cast<UpdateReduce>(enum_field(f, 0, 5, "SliceUpdate")), field_ints(f, 1),
                              field_ints(f, 2), field_ints(f, 3));
                        }};
    t["Softmax"] = {"b", [](const StateFields& f) { return std::make_shared<Softmax>(field_bool(f, 0)); }};
    t["Sort"] = {"i", [](const StateFields& f) { return std::make_shared<SortPrim>(SortKind::Sort, field_int(f, 0)); }};
    t["Split"] = {"Ii",
                  [](const StateFields& f) { return std::make_shared<Split>(field_ints(f, 0), field_int(f, 1)); }};
    // A true flag builds Rsqrt, false builds Sqrt.
    t["Sqrt"] = {"b", [](const StateFields& f) {
                   return std::make_shared<Unary>(field_bool(f, 0) ? UnaryOp::Rsqrt : UnaryOp::Sqrt);
                 }};
    t["Squeeze"] = {"I", [](const StateFields& f) { return std::make_shared<Squeeze>(field_ints(f, 0)); }};
    t["SVD"] = {"b", {}};
    t["Transpose"] = {"I", [](const StateFields& f) { return std::make_shared<Transpose>(field_ints(f, 0)); }};
    t["Unflatten"] = {
        "iI", [](const StateFields& f) { return std::make_shared<Unflatten>(field_int(f, 0), field_ints(f, 1)); }};
    t["View"] = {"t", [](const StateFields& f) { return std::make_shared<View>(field_dtype(f, 0)); }};
    return t;
  }();
  return table;
}

}  // namespace

// Returns nullptr only for names missing from the table. A known stateless name gives the empty
// string instead, so callers can tell "unknown" from "no fields".
const char* state_layout(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second.layout;
}

// at throws std::out_of_range for a name not in the table, so an unknown name has to be screened
// through state_layout before this call.
std::shared_ptr<Primitive> make_primitive(const std::string& name, const StateFields& state) {
  const Entry& e = registry().at(name);
  // No factory: the name and the parsed state are kept, so state() still returns what was read and
  // evaluation fails naming the primitive.
  if (!e.make) {
    return std::make_shared<Unimplemented>(name, state);
  }
  return e.make(state);
}

}  // namespace mlx::core
