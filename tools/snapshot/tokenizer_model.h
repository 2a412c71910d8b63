#pragma once

#include <string>

namespace corvane::snapshot {

// Trains a small SentencePiece model on a built-in corpus and writes it to path.
bool WriteTokenizerModel(const std::string& path, std::string* error);

}  // namespace corvane::snapshot
