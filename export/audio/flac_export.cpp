/*
 * Encodes PCM to FLAC by pull: fillComplexBuffer calls supplyConverterInput whenever it needs
 * input, which reads frames from the reader into the shared ConverterInputState buffer and marks
 * the input ended on a zero-frame read. pumpFlacPackets repeats fill then write, a batch of
 * kFlacBatchPackets at a time, until a fill yields nothing after the input has ended. The magic
 * cookie goes to the file before encoding and again after; then the file is optimized and closed
 * before the converter is disposed.
 */
#include "export/audio/flac_export.h"

#include <vector>

#include "export/audio/status.h"

namespace {

// Packets of 2^27 bytes or more are refused, so 32 packets of at most 2^27 − 1 bytes stay below
// 2^32 and the batch size fits a uint32_t byte count.
constexpr uint32_t kLargestFlacPacket = 1u << 27;
constexpr int kEmptyFillsBeforeStall = 3;

}  // namespace

OSStatus supplyConverterInput(AudioConverter&, uint32_t& packetCount, AudioBufferList& data,
                              AudioStreamPacketDescription** packetDescriptions, void* state) {
  auto& input = *static_cast<ConverterInputState*>(state);
  // With 4096 packets asked and 4 bytes per frame this is 16384 bytes; a product above UINT32_MAX
  // cannot go in mDataByteSize and is refused with no packets.
  const uint64_t bytes = static_cast<uint64_t>(packetCount) * input.bytesPerFrame;
  if (bytes > UINT32_MAX) {
    packetCount = 0;
    return kAudio_ParamError;
  }
  input.buffer.resize(bytes);
  data.mNumberBuffers = 1;
  data.mBuffers[0] = {input.channels, static_cast<uint32_t>(bytes), input.buffer.data()};
  if (packetDescriptions != nullptr) {
    *packetDescriptions = nullptr;
  }
  uint32_t frames = packetCount;
  const OSStatus status = input.file->read(frames, data);
  if (status != noErr) {
    packetCount = 0;
    return status;
  }
  // The reader may return fewer frames than asked, and the converter is given the real count.
  packetCount = frames;
  if (frames == 0) {
    input.inputEnded = true;
  }
  return noErr;
}

void copyMagicCookie(const AudioConverter& converter, AudioFile& file) {
  uint32_t size = 0;
  if (converter.magicCookieSize(size) != noErr || size == 0) {
    return;
  }
  std::vector<uint8_t> cookie(size);
  checkStatus(converter.magicCookie(size, cookie.data()), "Reading the compression magic cookie");
  checkStatus(file.setMagicCookie(cookie.data(), size), "Writing the compression magic cookie");
}

int64_t pumpFlacPackets(const FlacFill& fill, const std::function<bool()>& inputEnded, const FlacWrite& write) {
  int emptyFills = 0;
  int64_t written = 0;
  for (;;) {
    uint32_t packets = kFlacBatchPackets;
    uint32_t bytes = 0;
    checkStatus(fill(packets, bytes), "Encoding FLAC audio");
    if (packets > 0) {
      uint32_t accepted = packets;
      checkStatus(write(written, bytes, accepted), "Writing FLAC packets");
      if (accepted < packets) {
        fail("FLAC file accepted only part of an encoded packet batch");
      }
      written += accepted;
      emptyFills = 0;
      continue;
    }
    // An empty fill ends the loop only once the callback has seen a zero-frame read; otherwise
    // three empty fills in a row, with the count reset by any productive fill, are taken as a
    // stall.
    if (inputEnded()) {
      break;
    }
    if (++emptyFills == kEmptyFillsBeforeStall) {
      fail("FLAC converter stopped before reading all PCM audio");
    }
  }
  if (written == 0) {
    fail("FLAC converter produced no audio packets");
  }
  return written;
}

void writeFlacAudio(AudioReader& input, const AudioStreamBasicDescription& inputFormat,
                    const AudioStreamBasicDescription& destination, const FileURL& outputURL) {
  ScopedAudioConverter converter;
  checkStatus(AudioConverter::create(inputFormat, destination, converter), "Creating the FLAC converter");
  ScopedAudioFile file;
  checkOutputCreated(AudioFile::create(outputURL, kAudioFileFLACType, destination, input.fileIdentity(), file),
                     "Creating the FLAC file");
  copyMagicCookie(*converter, *file);

  uint32_t packetSize = 0;
  checkStatus(converter->maximumOutputPacketSize(packetSize), "Reading the FLAC packet size");
  if (packetSize == 0) {
    fail("FLAC converter reported an invalid packet size");
  }
  if (packetSize >= kLargestFlacPacket) {
    fail("FLAC output buffer size is invalid");
  }
  std::vector<uint8_t> output(static_cast<size_t>(kFlacBatchPackets) * packetSize);
  std::vector<AudioStreamPacketDescription> descriptions(kFlacBatchPackets);
  ConverterInputState state{&input, inputFormat.mChannelsPerFrame, inputFormat.mBytesPerFrame, {}, false};

  pumpFlacPackets(
      [&](uint32_t& ioPackets, uint32_t& bytes) {
        // The buffer is offered at full size on every fill, because the converter reports the
        // bytes it produced back through mDataByteSize.
        AudioBufferList batch{1,
                              {{inputFormat.mChannelsPerFrame, static_cast<uint32_t>(output.size()), output.data()}}};
        const OSStatus status =
            converter->fillComplexBuffer(supplyConverterInput, &state, ioPackets, batch, descriptions.data());
        bytes = batch.mBuffers[0].mDataByteSize;
        return status;
      },
      [&] { return state.inputEnded; },
      [&](int64_t startingPacket, uint32_t bytes, uint32_t& ioPackets) {
        // The descriptions from the last fill give the file each packet's place and size within
        // output.
        return file->writePackets(bytes, descriptions.data(), startingPacket, ioPackets, output.data());
      });

  // Copied again once every packet is written, so the file carries the cookie as it stands after
  // encoding and not only the one from before the first packet.
  copyMagicCookie(*converter, *file);
  checkStatus(file->optimize(), "Optimizing the FLAC file");
  checkStatus(file->close(), "Closing the FLAC file");
  file.reset();
  checkStatus(converter->dispose(), "Closing the FLAC converter");
  converter.reset();
}
