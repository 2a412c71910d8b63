/*
 * Trains a BPE SentencePiece model on sixteen built-in phrases and writes the serialised model
 * bytes to path. CorpusIterator hands the trainer each phrase from memory, four times over. Train
 * fills a string instead of a file, and that string is then written through a binary, truncating
 * stream. A training failure returns before any file is opened.
 */
#include "tools/snapshot/tokenizer_model.h"

#include <sentencepiece_trainer.h>

#include <fstream>
#include <vector>

namespace corvane::snapshot {

namespace {

// Any change to these phrases changes the learned pieces and so the token ids.
const char* const kCorpus[] = {
    "warm felt piano with soft hammers and a slow tempo",
    "bright electric piano chords over a jazz groove",
    "solo cello playing a sad melody in a large hall",
    "ambient synth pads with long reverb and gentle noise",
    "funky bass guitar with slap and tight drums",
    "lofi hip hop beat with vinyl crackle and mellow keys",
    "orchestral strings swelling into a dramatic climax",
    "acoustic guitar fingerpicking a folk tune",
    "silence",
    "solo violin",
    "distorted rock guitar riff with heavy drums",
    "glassy bells and a music box lullaby",
    "deep techno kick with rolling bassline",
    "choir voices singing a slow hymn",
    "brass section playing a bold fanfare",
    "marimba and kalimba in a playful rhythm",
};

// Feeds the corpus from memory, so no input path ends up in the model file.
class CorpusIterator : public sentencepiece::SentenceIterator {
 public:
  // The iterator stops after 4 * 16 = 64 sentences; index_ % 16 cycles through the phrases, so
  // each one appears four times.
  bool done() const override { return index_ >= kRepeats * std::size(kCorpus); }
  void Next() override { ++index_; }
  const std::string& value() const override {
    // value() is const yet must return a reference that stays valid after it returns, so it fills
    // the mutable member.
    value_ = kCorpus[index_ % std::size(kCorpus)];
    return value_;
  }
  // Always reports success, since reading from the in-memory array cannot fail.
  sentencepiece::util::Status status() const override { return {}; }

 private:
  static constexpr std::size_t kRepeats = 4;
  std::size_t index_ = 0;
  mutable std::string value_;
};

}  // namespace

bool WriteTokenizerModel(const std::string& path, std::string* error) {
  CorpusIterator corpus;
  std::string model;
  // Training uses one thread, ids unk 0, bos 1 and eos 2, and no pad piece. The vocabulary of 120
  // matches the style text encoder's table rows.
  const auto status = sentencepiece::SentencePieceTrainer::Train(
      "--model_type=bpe --vocab_size=120 --character_coverage=1.0 --num_threads=1 "
      "--minloglevel=2 --bos_id=1 --eos_id=2 --unk_id=0 --pad_id=-1",
      &corpus, &model);
  if (!status.ok()) {
    if (error != nullptr) *error = "tokenizer: " + status.ToString();
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(model.data(), static_cast<std::streamsize>(model.size()));
  out.close();
  // Checking after close covers failures in opening, writing and flushing alike.
  if (!out) {
    if (error != nullptr) *error = "tokenizer: cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace corvane::snapshot
