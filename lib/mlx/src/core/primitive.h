#pragma once

// The node type of the computation graph: each primitive computes its
// outputs from its inputs on the CPU and names itself and its parameters
// the way .mlxfn files store them.

#include <string>
#include <variant>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

// One stored parameter of a primitive.
struct RawField {
  std::string bytes;  // fields no CPU primitive reads, kept as written
};
using StateField = std::variant<int32_t, float, double, bool, uint64_t, Dtype, std::vector<int32_t>,
                                std::vector<int64_t>, std::vector<uint64_t>, std::string, RawField>;
using StateFields = std::vector<StateField>;

class Primitive {
 public:
  virtual ~Primitive() = default;

  // The class name written to files.
  virtual const char* name() const = 0;
  virtual void eval(const std::vector<array>& inputs, std::vector<array>& outputs) = 0;
  virtual StateFields state() const { return {}; }
  // Whether eval reads inputs through their strides; otherwise strided
  // views are made dense before eval sees them.
  virtual bool accepts_strided_inputs() const { return false; }
  // Output shapes worked out again from the inputs (shapeless files).
  virtual std::vector<Shape> output_shapes(const std::vector<array>& inputs) const;
  // Whether the node multiplies by weights that prefetch_weights can ask
  // for ahead.
  virtual bool reads_weights() const { return false; }
  // Asks the threads that will read this node's weights to bring them in
  // while the steps before it run, and says whether it did. Inputs not
  // computed yet are null.
  virtual bool prefetch_weights(const std::vector<const array*>& /*inputs*/) const { return false; }
};

// Field accessors for primitives built from a parsed state.
int32_t field_int(const StateFields& f, size_t i);
float field_float(const StateFields& f, size_t i);
double field_double(const StateFields& f, size_t i);
bool field_bool(const StateFields& f, size_t i);
Dtype field_dtype(const StateFields& f, size_t i);
std::vector<int32_t> field_ints(const StateFields& f, size_t i);
std::vector<int64_t> field_int64s(const StateFields& f, size_t i);

}  // namespace mlx::core
