#pragma once

// Parts of an imported function that compute the same values more than
// once: a model's layers each build the rotary embedding's cosines and
// sines from the same position, and broadcast the same mask; each layer's
// copy of a small constant holds the same bytes.

#include "graph/mlxfn_trace.h"

namespace mlx::core {

// Makes equal small constants one, then each step whose primitive,
// parameters and operands match an earlier step's reads that step's
// outputs instead of computing them again. The function's outputs stay
// arrays of their own.
void merge_common_steps(Trace& trace);

}  // namespace mlx::core
