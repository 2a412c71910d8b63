#pragma once

// Every primitive name .mlxfn files may hold, with its state layout, and
// the construction of a primitive from a parsed state.

#include <memory>
#include <string>

#include "core/primitive.h"

namespace mlx::core {

// The state layout of a stored primitive name, or nullptr for an unknown name.
const char* state_layout(const std::string& name);

// A primitive for a stored name and state; one this library cannot run
// becomes a primitive whose evaluation fails naming it.
std::shared_ptr<Primitive> make_primitive(const std::string& name, const StateFields& state);

}  // namespace mlx::core
