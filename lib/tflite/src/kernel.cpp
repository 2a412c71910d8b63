/*
 * Holds the builtin kernel table and the helpers that kernels share for options, output shapes,
 * work space, indices and activations. The table is filled on first use by each family's
 * registration function, and a code that was never registered keeps a null eval and reads as
 * missing. OpContext's checks report through Fail, which puts the node's name before the message,
 * and return false, so a prepare function can turn the result into a PrepareResult with Check.
 */
#include "kernel.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "error_reporter.h"
#include "memory_limits.h"

namespace corvane::tflite {
namespace {

const KernelTable& Table() {
  // A function-local static is initialised once, on the first call, even when several threads make
  // that call together.
  static const KernelTable table = [] {
    KernelTable t;
    RegisterElementwiseBinary(t);
    RegisterElementwiseUnary(t);
    RegisterNormalization(t);
    RegisterMatrixProducts(t);
    RegisterConvolutions(t);
    RegisterPooling(t);
    RegisterFourier(t);
    RegisterShapeOps(t);
    RegisterJoinSplit(t);
    RegisterSlicing(t);
    RegisterReductions(t);
    RegisterResize(t);
    return t;
  }();
  return table;
}

}  // namespace

const Kernel* FindKernel(int32_t code) {
  // The range check comes before indexing the table, which has kLargestKnown + 1 entries.
  if (code < 0 || code > schema::builtin::kLargestKnown) return nullptr;
  const Kernel& k = Table().kernels[code];
  // The table starts zero-filled, so an entry with a null eval was never registered.
  return k.eval == nullptr ? nullptr : &k;
}

int32_t Options::Int(int id, int32_t def) const {
  // With no table the default is returned; GetField also returns it when the field is absent.
  return table_ == nullptr ? def : table_->GetField<int32_t>(schema::Field(id), def);
}
float Options::Float(int id, float def) const {
  return table_ == nullptr ? def : table_->GetField<float>(schema::Field(id), def);
}
int8_t Options::Byte(int id, int8_t def) const {
  return table_ == nullptr ? def : table_->GetField<int8_t>(schema::Field(id), def);
}
const flatbuffers::Vector<int32_t>* Options::IntVector(int id) const {
  return table_ == nullptr ? nullptr : table_->GetPointer<const flatbuffers::Vector<int32_t>*>(schema::Field(id));
}

bool OpContext::Fail(const char* format, ...) {
  char line[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The message reads "<node name>: <text>", and text past 767 characters is cut.
  ReportError("%s: %s", node_.name.c_str(), line);
  return false;
}

bool OpContext::SetOutput(int i, TfLiteType type, std::vector<int32_t> dims) {
  TfLiteTensor& t = Output(i);
  // Constants are refused as outputs, since their data may point into the model's own memory.
  if (t.is_constant) return Fail("output tensor '%s' is a constant", t.name.c_str());
  if (t.type != type) {
    return Fail("output '%s' has type %s, the operator produces %s", t.name.c_str(), TypeName(t.type), TypeName(type));
  }
  // Checking each multiply before it happens keeps bytes within the limit without overflow. For
  // float dims {2, 3} it goes 4, 8, 24; any zero dimension gives 0 bytes.
  const int64_t limit = static_cast<int64_t>(detail::MaxTensorBytes());
  int64_t bytes = static_cast<int64_t>(ElementSize(type));
  for (int32_t d : dims) {
    if (d < 0) return Fail("output '%s' would have a negative dimension", t.name.c_str());
    if (d > 0 && bytes > limit / d) {
      return Fail("output '%s' would exceed %lld bytes", t.name.c_str(), static_cast<long long>(limit));
    }
    bytes *= d;
  }
  // The tensor changes only after every check has passed, so a failure leaves its shape as it was.
  t.dims = std::move(dims);
  t.has_rank = true;
  t.bytes = static_cast<std::size_t>(bytes);
  return true;
}

bool OpContext::ReserveScratch(std::size_t floats) {
  if (floats > detail::MaxTensorBytes() / sizeof(float)) {
    return Fail("work space of %zu values exceeds the limit", floats);
  }
  // assign replaces any earlier work space with the new size, every value zero.
  node_.scratch.assign(floats, 0.0f);
  return true;
}

bool OpContext::ExpectCounts(int inputs, int outputs) {
  // Extra inputs are allowed, but the output count must match exactly.
  if (NumInputs() < inputs) return Fail("expects %d inputs, has %d", inputs, NumInputs());
  if (NumOutputs() != outputs) return Fail("expects %d outputs, has %d", outputs, NumOutputs());
  for (int i = 0; i < inputs; ++i) {
    // Only the first `inputs` inputs must be present rather than -1.
    if (!HasInput(i)) return Fail("input %d is required", i);
  }
  return true;
}

bool OpContext::ExpectType(const TfLiteTensor& t, TfLiteType type) {
  if (t.type == type) return true;
  return Fail("tensor '%s' has type %s, expected %s", t.name.c_str(), TypeName(t.type), TypeName(type));
}

bool ReadIndices(OpContext& ctx, const TfLiteTensor& t, std::vector<int64_t>* values) {
  // Rank 0 and rank 1 are both accepted.
  if (t.dims.size() > 1) return ctx.Fail("index tensor '%s' must be 1-D or a scalar", t.name.c_str());
  const int64_t n = NumElements(t);
  values->resize(static_cast<std::size_t>(n));
  if (t.type == kTfLiteInt32) {
    for (int64_t i = 0; i < n; ++i) (*values)[i] = Data<int32_t>(t)[i];
  } else if (t.type == kTfLiteInt64) {
    for (int64_t i = 0; i < n; ++i) (*values)[i] = Data<int64_t>(t)[i];
  } else {
    return ctx.Fail("index tensor '%s' must be INT32 or INT64, is %s", t.name.c_str(), TypeName(t.type));
  }
  return true;
}

PrepareResult KnownIndices(OpContext& ctx, int input, std::vector<int64_t>* values) {
  // kDynamic makes the interpreter defer the node's preparation to Invoke, when the values are
  // known.
  if (!ctx.ValuesKnown(ctx.Input(input))) return PrepareResult::kDynamic;
  return Check(ReadIndices(ctx, ctx.Input(input), values));
}

bool NormalizeAxis(OpContext& ctx, int64_t axis, int rank, int* out) {
  // With rank 4, axis -1 gives 3, and axis 4 or -5 fails.
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return ctx.Fail("axis %lld is out of range for rank %d", static_cast<long long>(axis), rank);
  *out = static_cast<int>(a);
  return true;
}

// Kernels clamp results into [low, high]; kActNone's infinite bounds leave every finite value
// unchanged.
bool ActivationRange(int8_t activation, float* low, float* high) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  switch (activation) {
    case schema::kActNone:
      *low = -kInf;
      *high = kInf;
      return true;
    case schema::kActRelu:
      *low = 0.0f;
      *high = kInf;
      return true;
    case schema::kActReluN1To1:
      *low = -1.0f;
      *high = 1.0f;
      return true;
    case schema::kActRelu6:
      *low = 0.0f;
      *high = 6.0f;
      return true;
    default: return false;
  }
}

bool PrepareActivation(OpContext& ctx, int8_t activation, float* low, float* high) {
  if (ActivationRange(activation, low, high)) return true;
  return ctx.Fail("fused activation %d is not supported", activation);
}

}  // namespace corvane::tflite
