/*
 * Completes an AAC or FLAC destination by checking its rate and channel count against the FFmpeg
 * encoder, then clearing the fields a compressed format leaves variable and setting frames per
 * packet.
 */
#include "export/audio/format_info.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "export/audio/format_checks.h"

namespace {

constexpr uint32_t kAACFramesPerPacket = 1024;
constexpr uint32_t kFLACFramesPerPacket = 4096;

bool takesRate(const AVCodec& codec, double rate) {
  if (codec.supported_samplerates == nullptr) {
    return true;
  }
  // An encoder with no rate list takes any rate; otherwise the rate must equal one entry of the
  // zero-terminated list, so 44100 matches 44100, while 44100.5 is already refused as not whole.
  for (const int* supported = codec.supported_samplerates; *supported != 0; ++supported) {
    if (*supported == rate) {
      return true;
    }
  }
  return false;
}

}  // namespace

OSStatus completeFormatInformation(AudioStreamBasicDescription& format) {
  const bool aac = format.mFormatID == kAudioFormatMPEG4AAC;
  if (!aac && format.mFormatID != kAudioFormatFLAC) {
    return kAudioFileUnsupportedDataFormatError;
  }
  const double rate = format.mSampleRate;
  if (!isWholeSampleRate(rate, kHighestSampleRate) || format.mChannelsPerFrame < 1 ||
      format.mChannelsPerFrame > kMostChannels) {
    return kAudio_ParamError;
  }
  const AVCodec* codec = aac ? avcodec_find_encoder_by_name("aac") : avcodec_find_encoder(AV_CODEC_ID_FLAC);
  if (codec == nullptr || !takesRate(*codec, rate) || (!aac && rate > kHighestFlacSampleRate)) {
    return kAudioFileUnsupportedDataFormatError;
  }
  format.mBytesPerPacket = 0;
  format.mBytesPerFrame = 0;
  format.mBitsPerChannel = 0;
  format.mFramesPerPacket = aac ? kAACFramesPerPacket : kFLACFramesPerPacket;
  return noErr;
}
