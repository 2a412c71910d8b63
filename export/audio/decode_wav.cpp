/*
 * Decodes provider audio into a new 44100 Hz PCM16 WAV with the input's channel count. The reader
 * is given that PCM format as its client format, so writeDecodedAudio only copies its blocks to
 * the writer while enforcing length limits. A ScopedCreatedFile holds the output's directory
 * before the writer creates the file and removes the file on any failure, until keep is called as
 * the last step.
 */
#include "export/audio/decode_wav.h"

#include <sys/stat.h>

#include "export/audio/audio_writer.h"
#include "export/audio/created_file.h"
#include "export/audio/file_identity.h"
#include "export/audio/input_formats.h"
#include "export/audio/pcm_blocks.h"
#include "export/audio/status.h"

namespace {

constexpr double kDecodedSampleRate = 44100;
// 44100 × 600 = 26460000; the running total is checked, so the block that first passes it fails
// the decode.
constexpr uint64_t kMostDecodedFrames = 26460000;  // 600 s
constexpr uint64_t kFewestDecodedFrames = 44100;   // 1 s

void writeDecodedAudio(AudioReader& input, AudioWriter& output, const AudioStreamBasicDescription& format) {
  uint64_t total = 0;
  forEachPcmBlock(input, format.mChannelsPerFrame, format.mBytesPerFrame, "Decoding provider audio",
                  [&](uint32_t frames, const AudioBufferList& block) {
                    total += frames;
                    // Each block must hold exactly whole frames: at 4 bytes per frame, 1024 frames
                    // must arrive as 4096 bytes.
                    if (total > kMostDecodedFrames ||
                        block.mBuffers[0].mDataByteSize != static_cast<uint64_t>(format.mBytesPerFrame) * frames) {
                      fail("Provider audio exceeds decoding limits");
                    }
                    checkStatus(output.write(frames, block), "Writing decoded WAV");
                  });
  // Checked only at the end: a 0.5 s input of 22050 frames is fully written, then refused, and the
  // holder removes the file.
  if (total < kFewestDecodedFrames) {
    fail("Provider audio is empty or too short");
  }
}

}  // namespace

void decodeProviderAudio(const char* inputPath, const char* outputPath) {
  ::umask(077);  // the decoded file is the user's alone
  const FileURL inputURL = makeFileURL(inputPath);
  const FileURL outputURL = makeFileURL(outputPath);
  ScopedAudioReader input = openAudioFile(inputURL, kProviderDemuxers, "Opening provider audio");
  const AudioStreamBasicDescription providerFormat = fileDataFormat(*input);
  if (!hasSupportedProviderGeometry(providerFormat)) {
    fail("Provider audio has unsupported geometry");
  }
  const AudioStreamBasicDescription format =
      interleavedPcm16Format(kDecodedSampleRate, providerFormat.mChannelsPerFrame);
  checkStatus(input->setClientFormat(format), "Configuring provider audio decoder");

  ScopedCreatedFile created(outputURL.path);
  ScopedAudioWriter output;
  checkOutputCreated(AudioWriter::create(outputURL, kAudioFileWAVEType, format, CreateMode::FailIfExists,
                                         input->fileIdentity(), output),
                     "Creating decoded WAV");
  // The file is ours from here on: any failure takes it away again.
  created.adopt(output->fileIdentity());
  writeDecodedAudio(*input, *output, format);
  // The status is held, not checked, so the writer is released first and the path check below can
  // still turn a success into a failure.
  OSStatus finalized = output->close();
  output.reset();
  // A removed or renamed directory, or a file moved over ours, leaves the
  // caller nothing at the output path.
  if (finalized == noErr && !pathNamesFile(outputURL.path, created.identity())) {
    finalized = kAudio_FileNotFoundError;
  }
  checkStatus(finalized, "Finalizing decoded WAV");
  checkStatus(input->close(), "Closing provider audio");
  input.reset();
  created.keep();
}
