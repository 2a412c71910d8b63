/*
 * Encodes a mono or stereo PCM16 input into the chosen output format, then reopens the result to
 * verify it. FLAC goes through writeFlacAudio's converter and packet loop; every other format goes
 * through a writer that converts and encodes as it is written. The input is closed before
 * verification, and an AAC or AIFF result of no frames fails before the verifier opens it.
 */
#include "export/audio/encode.h"

#include "export/audio/audio_writer.h"
#include "export/audio/flac_export.h"
#include "export/audio/format_info.h"
#include "export/audio/input_formats.h"
#include "export/audio/pcm_blocks.h"
#include "export/audio/status.h"
#include "export/audio/verification.h"

namespace {

constexpr uint32_t kFLACFramesPerPacket = 192;
// 262143 is 2^18 − 1; since the input is already limited to mono or stereo PCM16, accepted inputs
// have 2 or 4 bytes per frame.
constexpr uint32_t kLargestBytesPerFrame = 262143;

// AAC in ADTS or MPEG-4, and AIFF: the writer converts and encodes. Returns
// the frames written.
uint64_t writeConvertedAudio(AudioReader& input, const AudioStreamBasicDescription& inputFormat,
                             const OutputFormat& format, const AudioStreamBasicDescription& destination,
                             const FileURL& outputURL) {
  ScopedAudioWriter output;
  checkOutputCreated(AudioWriter::create(outputURL, format.fileType, destination, CreateMode::ReplaceExisting,
                                         input.fileIdentity(), output),
                     "Creating the output audio");
  checkStatus(output->setClientFormat(inputFormat), "Configuring the output PCM input");
  if (format.isAAC) {
    if (!output->hasConverter()) {
      fail("AAC converter is unavailable");
    }
    checkStatus(output->setConverterBitRate(aacBitRate(inputFormat.mChannelsPerFrame)), "Configuring the AAC bit rate");
  }
  const uint32_t bytesPerFrame = inputFormat.mBytesPerFrame;
  if (bytesPerFrame < 1 || bytesPerFrame > kLargestBytesPerFrame) {
    fail("PCM conversion buffer size is invalid");
  }
  uint64_t written = 0;
  forEachPcmBlock(input, inputFormat.mChannelsPerFrame, bytesPerFrame, "Reading PCM audio",
                  [&](uint32_t frames, const AudioBufferList& block) {
                    // The product is taken in 64 bits, so a large frame count times bytesPerFrame
                    // cannot wrap before the comparison.
                    if (block.mBuffers[0].mDataByteSize != static_cast<uint64_t>(bytesPerFrame) * frames) {
                      fail("PCM reader returned an unexpected byte count");
                    }
                    checkStatus(output->write(frames, block), "Writing converted audio");
                    written += frames;
                  });
  checkStatus(output->close(), "Finalizing the output audio");
  output.reset();
  return written;
}

}  // namespace

void encodeAudio(const OutputFormat& format, const char* inputPath, const char* outputPath) {
  const FileURL inputURL = makeFileURL(inputPath);
  const FileURL outputURL = makeFileURL(outputPath);
  ScopedAudioReader input = openAudioFile(inputURL, kPcmDemuxers, "Opening the input audio");
  const AudioStreamBasicDescription inputFormat = fileDataFormat(*input);
  if (!isInterleavedPcm16(inputFormat)) {
    fail("Input must be mono or stereo interleaved PCM16 WAV audio");
  }

  AudioStreamBasicDescription destination = destinationFormat(format, inputFormat);
  if (format.isAAC || format.isFLAC) {
    checkStatus(completeFormatInformation(destination), "Preparing the destination audio format");
  }
  bool wroteNothing = false;  // the FLAC path refuses an input of no frames itself
  if (format.isFLAC) {
    // completeFormatInformation set 4096 frames per packet for FLAC; this overrides it with 192,
    // so it must come after that call.
    destination.mFramesPerPacket = kFLACFramesPerPacket;
    writeFlacAudio(*input, inputFormat, destination, outputURL);
  } else {
    // A result of no frames is only noted here so the input is still closed before the failure.
    wroteNothing = writeConvertedAudio(*input, inputFormat, format, destination, outputURL) == 0;
  }
  checkStatus(input->close(), "Closing the input audio");
  input.reset();

  // FFmpeg's containers keep no stream of an encoding of no frames (MPEG-4
  // leaves the empty track out, ADTS has no header), so such a file has
  // nothing to reopen: it is empty.
  if (wroteNothing) {
    fail("Converted audio is empty");
  }
  verifyConvertedAudio(outputURL, format, inputFormat);
}
