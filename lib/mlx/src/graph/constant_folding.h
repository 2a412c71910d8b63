#pragma once

// Parts of an imported function that depend on none of its inputs (a
// rotary embedding's frequencies, masks built from ranges, broadcasts of
// constants) give the same values at every call.

#include "graph/mlxfn_trace.h"

namespace mlx::core {

// Evaluates once each step of `trace` whose operands are all constants and
// whose outputs are small, and keeps its outputs as constants of the
// trace, so that a call replays only the steps that depend on its inputs.
// The outputs' shapes are found as a call finds them (shapeless traces
// derive them from the operands).
// A step that fails to evaluate stays in the trace and fails the call's
// evaluation as it would have.
void fold_constant_steps(Trace& trace, bool shapeless);

}  // namespace mlx::core
