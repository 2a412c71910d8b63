/*
 * Gives every primitive a default shape rule that refuses to work. It also reads typed values out
 * of a parsed primitive state, checking both the position and the type of each field.
 */
#include "core/primitive.h"

#include <stdexcept>

namespace mlx::core {

// Primitives that do not override output_shapes end up here. A file that needs shapes rebuilt from
// the inputs then fails with the primitive's name instead of guessing.
std::vector<Shape> Primitive::output_shapes(const std::vector<array>&) const {
  throw std::invalid_argument(std::string("[Primitive::output_shapes] ") + name() + " cannot infer output shapes.");
}

namespace {

template <typename T>
const T& field(const StateFields& f, size_t i) {
  // A state that is too short and a field holding another alternative both land here, e.g.
  // field_int on a float field. Callers therefore see one invalid_argument naming the index rather
  // than std::bad_variant_access.
  if (i >= f.size() || !std::holds_alternative<T>(f[i])) {
    throw std::invalid_argument("[import_function] Primitive state field " + std::to_string(i) +
                                " has an unexpected type.");
  }
  return std::get<T>(f[i]);
}

}  // namespace

int32_t field_int(const StateFields& f, size_t i) { return field<int32_t>(f, i); }
float field_float(const StateFields& f, size_t i) { return field<float>(f, i); }
double field_double(const StateFields& f, size_t i) { return field<double>(f, i); }
bool field_bool(const StateFields& f, size_t i) { return field<bool>(f, i); }
Dtype field_dtype(const StateFields& f, size_t i) { return field<Dtype>(f, i); }
std::vector<int32_t> field_ints(const StateFields& f, size_t i) { return field<std::vector<int32_t>>(f, i); }
std::vector<int64_t> field_int64s(const StateFields& f, size_t i) { return field<std::vector<int64_t>>(f, i); }

}  // namespace mlx::core
