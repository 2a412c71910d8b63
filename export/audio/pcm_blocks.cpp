/*
 * Pulls PCM from a reader in blocks of at most kPcmBlockFrames frames through one buffer reused
 * for every read, passing each non-empty block to the callback until a read returns zero frames.
 */
#include "export/audio/pcm_blocks.h"

#include <vector>

#include "export/audio/status.h"

void forEachPcmBlock(AudioReader& reader, uint32_t channels, uint32_t bytesPerFrame, const char* readStep,
                     const std::function<void(uint32_t frames, const AudioBufferList& block)>& onBlock) {
  std::vector<uint8_t> buffer(static_cast<size_t>(kPcmBlockFrames) * bytesPerFrame);
  for (;;) {
    // Rebuilt each turn so the byte size is the whole buffer again, whatever the last read left in
    // the list.
    AudioBufferList block{1, {{channels, static_cast<uint32_t>(buffer.size()), buffer.data()}}};
    uint32_t frames = kPcmBlockFrames;
    checkStatus(reader.read(frames, block), readStep);
    // Zero frames ends the loop; a failing read has already thrown.
    if (frames == 0) {
      return;
    }
    onBlock(frames, block);
  }
}
