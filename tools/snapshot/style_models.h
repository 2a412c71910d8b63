#pragma once

#include <string>

namespace corvane::snapshot {

// Writes the five style models into dir: text encoder, quantiser, mapper,
// audio preprocessor and music encoder, with the engine's tensor contracts.
// - text encoder: ids int32 [1, 128] and padding mask float32 [1, 128] in, one
//   embedding [1, 768] out: the unit-length sum of the unmasked ids' rows of a
//   fixed table, so equal ids give equal embeddings;
// - quantiser: embedding in, int32 [1, 12] codes out, each a fixed projection
//   of the embedding folded into 0 to 1023;
// - mapper: embedding and noise in, embedding + noise / 100 out;
// - audio preprocessor: 160000 samples in, 400 features out (absolute values of
//   fixed projections of 100 blocks); music encoder: features in, tanh of a
//   fixed projection out, one embedding.
bool WriteStyleModels(const std::string& dir, std::string* error);

}  // namespace corvane::snapshot
