#pragma once

#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "tools/snapshot/model_call_inputs.h"

namespace corvane::snapshot {

// Writes a tiny generation model (".mlxfn", two traces: no forced tokens and
// one forced token frame) and its state file beside it. `guidance_slices` is
// the second dimension of the previous-frame state array.
//
// What it does with the conditioning, frame by frame:
// - a note entry of 8, 9 or 10 sounds a sine at the note's pitch (69 = 440 Hz),
//   its phase carried in state across frames; 9 (onset) adds an attack burst;
// - no sounding note gives exact silence;
// - the six style entries set the weight of the second harmonic, scaled by the
//   style guidance weight; the note guidance weight scales the tone's level;
// - drum entry 6 (drums allowed) adds a decaying 100 Hz thump while a note
//   sounds, scaled by the drum guidance weight; 7 (no drums) gives none;
// - the chosen codes are random bits from the state's key modulo top-k, all 0
//   at temperature 0; forced tokens are taken as the output ids unchanged;
// - the key advances every call and the previous-frame slot holds the ids.
bool WriteGenerationModel(const std::string& model_path, int guidance_slices, std::string* error);

}  // namespace corvane::snapshot
