/*
 * Declares the CPU primitive classes, grouped by family, each holding the parameters its registry
 * factory read and returning them from state() in the same positional order. Enum-valued
 * parameters are written as int32_t, so the enumerator numbers fixed here must match the ranges
 * the registry checks. Classes override accepts_strided_inputs to take views without densifying
 * them, and output_shapes where shapes can be re-derived from inputs. The matrix products also
 * report and prefetch their weights. Unimplemented keeps an unevaluable node's name and state.
 */
#pragma once

// Every primitive the CPU evaluates, grouped by family; kernels live in
// primitives_<family>.cpp.

#include <memory>
#include <string>

#include "core/primitive.h"

namespace mlx::core {

// ---- element-wise ----

enum class UnaryOp {
  // The order of these values is not stored in files. The registry maps names to them explicitly,
  // and Log, Log2, Log10, Sqrt and Rsqrt are reached only through the indexed "Log" and flagged
  // "Sqrt" entries.
  Abs,
  Ceil,
  Floor,
  Round,
  Negative,
  Sign,
  Square,
  Exp,
  Expm1,
  Log1p,
  Sin,
  Cos,
  Tan,
  Sinh,
  Cosh,
  Tanh,
  ArcSin,
  ArcCos,
  ArcTan,
  ArcSinh,
  ArcCosh,
  ArcTanh,
  Erf,
  ErfInv,
  Sigmoid,
  LogicalNot,
  Conjugate,
  Real,
  Imag,
  Copy,
  StopGradient,
  Log,
  Log2,
  Log10,
  Sqrt,
  Rsqrt,
  BitwiseInvert,
};

// One class answers to many stored names, so name and state are declared without inline bodies and
// depend on op_. It keeps the base accepts_strided_inputs, so strided views are made dense before
// eval runs.
class Unary : public Primitive {
 public:
  explicit Unary(UnaryOp op) : op_(op) {}
  const char* name() const override;
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
  UnaryOp op() const { return op_; }

 private:
  UnaryOp op_;
};

// Equal and NaNEqual both come from the stored name "Equal". BitwiseAnd through RightShift come
// from "BitwiseBinary" through the registry's own index table, not from these enumerator numbers.
enum class BinaryOp {
  Add,
  Subtract,
  Multiply,
  Divide,
  Remainder,
  Power,
  Maximum,
  Minimum,
  LogAddExp,
  ArcTan2,
  LogicalAnd,
  LogicalOr,
  Greater,
  GreaterEqual,
  Less,
  LessEqual,
  NotEqual,
  Equal,
  NaNEqual,
  BitwiseAnd,
  BitwiseOr,
  BitwiseXor,
  LeftShift,
  RightShift,
};

// Unlike Unary, Binary reads its operands through their strides, so broadcast or transposed views
// reach eval without a dense copy.
class Binary : public Primitive {
 public:
  explicit Binary(BinaryOp op) : op_(op) {}
  const char* name() const override;
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
  BinaryOp op() const { return op_; }

 private:
  BinaryOp op_;
};

// Has no stored state, so state() returns the base's empty list, matching the registry's empty
// layout.
class Select : public Primitive {
 public:
  const char* name() const override { return "Select"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
};

// Does not accept strided inputs, so its operands are densified first; it has no stored state.
class DivMod : public Primitive {
 public:
  const char* name() const override { return "DivMod"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
};

// The single Dtype field matches the registry layout "t".
class AsType : public Primitive {
 public:
  explicit AsType(Dtype dtype) : dtype_(dtype) {}
  const char* name() const override { return "AsType"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // Builds a one-element StateFields from the Dtype alternative.
  StateFields state() const override { return {dtype_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  Dtype dtype_;
};

// ---- shapes and copies ----

class Broadcast : public Primitive {
 public:
  // The target shape is the only stored field, written back as an int list to match layout "I".
  explicit Broadcast(Shape shape) : shape_(std::move(shape)) {}
  const char* name() const override { return "Broadcast"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {shape_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  Shape shape_;
};

class BroadcastAxes : public Primitive {
 public:
  // The list of axes is the only field, again matching layout "I".
  explicit BroadcastAxes(std::vector<int> ignore_axes) : ignore_axes_(std::move(ignore_axes)) {}
  const char* name() const override { return "BroadcastAxes"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {ignore_axes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> ignore_axes_;
};

// Primitives that only give the operand's elements a new shape.
class ReshapeFamily : public Primitive {
 public:
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
};

class Reshape : public ReshapeFamily {
 public:
  explicit Reshape(Shape shape) : shape_(std::move(shape)) {}
  const char* name() const override { return "Reshape"; }
  // Returns the target shape as a single int-list field.
  StateFields state() const override { return {shape_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  Shape shape_;
};

class Flatten : public ReshapeFamily {
 public:
  Flatten(int start_axis, int end_axis) : start_(start_axis), end_(end_axis) {}
  const char* name() const override { return "Flatten"; }
  // The two axes go back as two int fields in start, end order, matching layout "ii".
  StateFields state() const override { return {start_, end_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  int start_, end_;
};

class Unflatten : public ReshapeFamily {
 public:
  Unflatten(int axis, Shape shape) : axis_(axis), shape_(std::move(shape)) {}
  const char* name() const override { return "Unflatten"; }
  // Axis first, then shape, mirroring the "iI" layout the registry reads.
  StateFields state() const override { return {axis_, shape_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  int axis_;
  Shape shape_;
};

class Squeeze : public ReshapeFamily {
 public:
  explicit Squeeze(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "Squeeze"; }
  // One int-list field, layout "I".
  StateFields state() const override { return {axes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
};

class ExpandDims : public ReshapeFamily {
 public:
  explicit ExpandDims(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "ExpandDims"; }
  // One int-list field, layout "I".
  StateFields state() const override { return {axes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
};

// Takes strided inputs and has a shape rule; the permutation is stored as one int list.
class Transpose : public Primitive {
 public:
  explicit Transpose(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "Transpose"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
};

// Has no output_shapes override, so shapeless use falls back to the base rule and throws.
class Slice : public Primitive {
 public:
  Slice(Shape start, Shape stop, Shape strides)
      : start_(std::move(start)), stop_(std::move(stop)), strides_(std::move(strides)) {}
  const char* name() const override { return "Slice"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // Three int lists in start, stop, strides order, layout "III".
  StateFields state() const override { return {start_, stop_, strides_}; }

 private:
  Shape start_, stop_, strides_;
};

// The explicit numbers 0 to 4 give five values, the count the registry checks for Scatter and
// SliceUpdate. Reordering them would change what stored integers mean.
enum class UpdateReduce { Max = 0, Min = 1, Sum = 2, Prod = 3, None = 4 };

// Reads dense inputs only and has no shape rule of its own.
class SliceUpdate : public Primitive {
 public:
  SliceUpdate(UpdateReduce reduce, Shape start, Shape stop, Shape strides)
      : reduce_(reduce), start_(std::move(start)), stop_(std::move(stop)), strides_(std::move(strides)) {}
  const char* name() const override { return "SliceUpdate"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // The reduction goes out as an int32_t first, then three lists, matching layout "iIII".
  StateFields state() const override { return {static_cast<int32_t>(reduce_), start_, stop_, strides_}; }

 private:
  UpdateReduce reduce_;
  Shape start_, stop_, strides_;
};

// Unlike DynamicSliceUpdate, this class does re-derive output shapes from its inputs.
class DynamicSlice : public Primitive {
 public:
  DynamicSlice(std::vector<int> axes, Shape slice_size) : axes_(std::move(axes)), slice_size_(std::move(slice_size)) {}
  const char* name() const override { return "DynamicSlice"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // Two int lists, axes then slice size, layout "II".
  StateFields state() const override { return {axes_, slice_size_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
  Shape slice_size_;
};

// Has no output_shapes override, so shapeless files with this node fail in the base rule.
class DynamicSliceUpdate : public Primitive {
 public:
  explicit DynamicSliceUpdate(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "DynamicSliceUpdate"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axes_}; }

 private:
  std::vector<int> axes_;
};

// Takes strided inputs and derives its shape; the axis is the one stored field.
class Concatenate : public Primitive {
 public:
  explicit Concatenate(int axis) : axis_(axis) {}
  const char* name() const override { return "Concatenate"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axis_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  int axis_;
};

// Neither strided inputs nor an output_shapes rule. Its state order, indices then axis, matches
// layout "Ii".
class Split : public Primitive {
 public:
  Split(Shape indices, int axis) : indices_(std::move(indices)), axis_(axis) {}
  const char* name() const override { return "Split"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {indices_, axis_}; }

 private:
  Shape indices_;
  int axis_;
};

// Strided inputs are read directly; there is no output_shapes override.
class Pad : public Primitive {
 public:
  Pad(std::vector<int> axes, Shape low, Shape high)
      : axes_(std::move(axes)), low_(std::move(low)), high_(std::move(high)) {}
  const char* name() const override { return "Pad"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // Three lists, axes then low then high, layout "III".
  StateFields state() const override { return {axes_, low_, high_}; }

 private:
  std::vector<int> axes_;
  Shape low_, high_;
};

// Has no shape rule of its own and reads dense inputs.
class AsStrided : public Primitive {
 public:
  AsStrided(Shape shape, Strides strides, uint64_t offset)
      : shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset) {}
  const char* name() const override { return "AsStrided"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // The shape is int32, the strides int64 and the offset uint64_t, matching layout "ILu" field by
  // field.
  StateFields state() const override { return {shape_, strides_, offset_}; }

 private:
  Shape shape_;
  Strides strides_;
  uint64_t offset_;
};

// Has no output_shapes override; its one Dtype field matches layout "t".
class View : public Primitive {
 public:
  explicit View(Dtype dtype) : dtype_(dtype) {}
  const char* name() const override { return "View"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {dtype_}; }

 private:
  Dtype dtype_;
};

// Copy, StopGradient and Depends pass operands through.
class Identity : public Primitive {
 public:
  explicit Identity(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  const char* name_;
};

// ---- creation ----

class Arange : public Primitive {
 public:
  // The three bounds are kept as doubles and written back in start, stop, step order, layout
  // "ddd".
  Arange(double start, double stop, double step) : start_(start), stop_(stop), step_(step) {}
  const char* name() const override { return "Arange"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {start_, stop_, step_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  double start_, stop_, step_;
};

// Has no stored state; the output comes from its inputs alone.
class Full : public Primitive {
 public:
  const char* name() const override { return "Full"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
};

// Axes, then the inverted flag, then the dtype, in layout "Ibt" order.
class NumberOfElements : public Primitive {
 public:
  NumberOfElements(std::vector<int> axes, bool inverted, Dtype dtype)
      : axes_(std::move(axes)), inverted_(inverted), dtype_(dtype) {}
  const char* name() const override { return "NumberOfElements"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axes_, inverted_, dtype_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
  bool inverted_;
  Dtype dtype_;
};

// Has no output_shapes override; shape then width matches layout "Ii".
class RandomBits : public Primitive {
 public:
  RandomBits(Shape shape, int width) : shape_(std::move(shape)), width_(width) {}
  const char* name() const override { return "RandomBits"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {shape_, width_}; }

 private:
  Shape shape_;
  int width_;
};

// ---- indexing ----

class Gather : public Primitive {
 public:
  // Two int lists, axes then slice sizes, layout "II".
  Gather(std::vector<int> axes, Shape slice_sizes) : axes_(std::move(axes)), slice_sizes_(std::move(slice_sizes)) {}
  const char* name() const override { return "Gather"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axes_, slice_sizes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  std::vector<int> axes_;
  Shape slice_sizes_;
};

// One int field, layout "i".
class GatherAxis : public Primitive {
 public:
  explicit GatherAxis(int axis) : axis_(axis) {}
  const char* name() const override { return "GatherAxis"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {axis_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  int axis_;
};

// Has no shape rule of its own. The reduce kind is written back as an int32_t ahead of the axes,
// layout "iI".
class Scatter : public Primitive {
 public:
  Scatter(UpdateReduce reduce, std::vector<int> axes) : reduce_(reduce), axes_(std::move(axes)) {}
  const char* name() const override { return "Scatter"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {static_cast<int32_t>(reduce_), axes_}; }

 private:
  UpdateReduce reduce_;
  std::vector<int> axes_;
};

// Two values, the count the registry passes when checking ScatterAxis.
enum class ScatterAxisReduce { Sum = 0, None = 1 };

// Reduce kind first, then axis, both as ints, layout "ii".
class ScatterAxis : public Primitive {
 public:
  ScatterAxis(ScatterAxisReduce reduce, int axis) : reduce_(reduce), axis_(axis) {}
  const char* name() const override { return "ScatterAxis"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {static_cast<int32_t>(reduce_), axis_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  ScatterAxisReduce reduce_;
  int axis_;
};

// ---- reductions, scans, sorting ----

enum class ReduceType { And = 0, Or = 1, Sum = 2, Prod = 3, Min = 4, Max = 5 };

// ReduceType numbers 0 to 5 give six values, the count the registry checks; the type goes out as
// int32_t before the axes.
class Reduce : public Primitive {
 public:
  Reduce(ReduceType type, std::vector<int> axes) : type_(type), axes_(std::move(axes)) {}
  const char* name() const override { return "Reduce"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {static_cast<int32_t>(type_), axes_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  ReduceType type_;
  std::vector<int> axes_;
};

// Two values, matching the registry's range check for ArgReduce.
enum class ArgReduceType { ArgMin = 0, ArgMax = 1 };

// Type, then axis, as two ints, layout "ii".
class ArgReduce : public Primitive {
 public:
  ArgReduce(ArgReduceType type, int axis) : type_(type), axis_(axis) {}
  const char* name() const override { return "ArgReduce"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {static_cast<int32_t>(type_), axis_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  ArgReduceType type_;
  int axis_;
};

// Five values, the count the registry checks for Scan.
enum class ScanType { Max = 0, Min = 1, Sum = 2, Prod = 3, LogAddExp = 4 };

// Has no output_shapes override. Its state order (type, axis, reverse, inclusive) matches layout
// "iibb".
class Scan : public Primitive {
 public:
  Scan(ScanType type, int axis, bool reverse, bool inclusive)
      : type_(type), axis_(axis), reverse_(reverse), inclusive_(inclusive) {}
  const char* name() const override { return "Scan"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {static_cast<int32_t>(type_), axis_, reverse_, inclusive_}; }

 private:
  ScanType type_;
  int axis_;
  bool reverse_, inclusive_;
};

// Never stored as a number; the registry picks it from the stored name, and it decides which name
// SortPrim reports.
enum class SortKind { Sort, ArgSort, Partition, ArgPartition };

// kth defaults to 0, which Sort and ArgSort use. name and state have no inline bodies because both
// depend on kind_.
class SortPrim : public Primitive {
 public:
  SortPrim(SortKind kind, int axis, int kth = 0) : kind_(kind), axis_(axis), kth_(kth) {}
  const char* name() const override;
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override;

 private:
  SortKind kind_;
  int axis_;
  int kth_;
};

// The precise flag is the one field, layout "b".
class Softmax : public Primitive {
 public:
  explicit Softmax(bool precise) : precise_(precise) {}
  const char* name() const override { return "Softmax"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {precise_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  bool precise_;
};

// Has no stored state, but has a shape rule.
class LogSumExp : public Primitive {
 public:
  const char* name() const override { return "LogSumExp"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
};

// ---- linear algebra ----

class Matmul : public Primitive {
 public:
  const char* name() const override { return "Matmul"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
  // Reporting true tells callers that prefetch_weights may have work to do for this node.
  bool reads_weights() const override { return true; }
  // Receives pointers to its inputs, null for those not computed yet, and reports whether it asked
  // for anything to be brought in.
  bool prefetch_weights(const std::vector<const array*>& inputs) const override;
};

// Alpha then beta, as floats, layout "ff"; weights are reported and prefetched like Matmul.
class AddMM : public Primitive {
 public:
  AddMM(float alpha, float beta) : alpha_(alpha), beta_(beta) {}
  const char* name() const override { return "AddMM"; }
  bool accepts_strided_inputs() const override { return true; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {alpha_, beta_}; }
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
  bool reads_weights() const override { return true; }
  bool prefetch_weights(const std::vector<const array*>& inputs) const override;

 private:
  float alpha_, beta_;
};

// Member order matches the seven stored fields the registry reads; groups defaults to 1 and flip
// to false when built directly.
struct ConvParams {
  std::vector<int> strides, padding_lo, padding_hi, kernel_dilation, input_dilation;
  int groups = 1;
  bool flip = false;
};

// state has no inline body because ConvParams has to be unpacked into seven fields.
class Convolution : public Primitive {
 public:
  explicit Convolution(ConvParams p) : p_(std::move(p)) {}
  const char* name() const override { return "Convolution"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override;
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;

 private:
  ConvParams p_;
};

// group_size, bits and mode go back as three ints and transpose as a bool, layout "iiib".
class QuantizedMatmul : public Primitive {
 public:
  QuantizedMatmul(int group_size, int bits, int mode, bool transpose)
      : group_size_(group_size), bits_(bits), mode_(mode), transpose_(transpose) {}
  const char* name() const override { return "QuantizedMatmul"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {group_size_, bits_, mode_, transpose_}; }
  // Checks the operands as MLX does: x, the packed weights, scales, biases.
  std::vector<Shape> output_shapes(const std::vector<array>& inputs) const override;
  // Weights are reported and prefetched here too, as for Matmul and AddMM.
  bool reads_weights() const override { return true; }
  bool prefetch_weights(const std::vector<const array*>& inputs) const override;

 private:
  int group_size_, bits_, mode_;
  bool transpose_;
};

// ---- fast ----

class RMSNorm : public Primitive {
 public:
  // Has no output_shapes override; the epsilon is the single float field.
  explicit RMSNorm(float eps) : eps_(eps) {}
  const char* name() const override { return "RMSNorm"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {eps_}; }

 private:
  float eps_;
};

class LayerNorm : public Primitive {
 public:
  // Same single-float state as RMSNorm and no shape rule of its own.
  explicit LayerNorm(float eps) : eps_(eps) {}
  const char* name() const override { return "LayerNorm"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {eps_}; }

 private:
  float eps_;
};

class RoPE : public Primitive {
 public:
  // Five fields in layout "ibffb" order: dims, traditional, base, scale, forward.
  RoPE(int dims, bool traditional, float base, float scale, bool forward)
      : dims_(dims), traditional_(traditional), base_(base), scale_(scale), forward_(forward) {}
  const char* name() const override { return "RoPE"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {dims_, traditional_, base_, scale_, forward_}; }

 private:
  int dims_;
  bool traditional_;
  float base_, scale_;
  bool forward_;
};

class ScaledDotProductAttention : public Primitive {
 public:
  // Scale, then three flags, layout "fbbb"; there is no shape rule.
  ScaledDotProductAttention(float scale, bool do_causal, bool has_sinks, bool output_logsumexp)
      : scale_(scale), do_causal_(do_causal), has_sinks_(has_sinks), output_logsumexp_(output_logsumexp) {}
  const char* name() const override { return "ScaledDotProductAttention"; }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  StateFields state() const override { return {scale_, do_causal_, has_sinks_, output_logsumexp_}; }

 private:
  float scale_;
  bool do_causal_, has_sinks_, output_logsumexp_;
};

// A primitive read from a file that this library cannot evaluate.
class Unimplemented : public Primitive {
 public:
  // Keeps its own copy of the name, unlike Identity, so the string passed in may be temporary.
  Unimplemented(std::string name, StateFields state) : name_(std::move(name)), state_(std::move(state)) {}
  // The returned pointer stays valid only while this object is alive and name_ is not changed.
  const char* name() const override { return name_.c_str(); }
  void eval(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  // Returns the fields exactly as they were parsed, whatever the layout contained.
  StateFields state() const override { return state_; }

 private:
  std::string name_;
  StateFields state_;
};

}  // namespace mlx::core
