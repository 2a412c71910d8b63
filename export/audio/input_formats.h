// Reading an input's data format, and the formats each mode accepts.
#pragma once

#include "export/audio/audio_reader.h"

// Containers that hold linear PCM; provider audio may also be MP3.
inline constexpr char kPcmDemuxers[] = "wav,w64,aiff,caf";
inline constexpr char kProviderDemuxers[] = "wav,w64,aiff,caf,mp3";

// Opens a file for reading, failing with step.
ScopedAudioReader openAudioFile(const FileURL& url, const char* demuxers, const char* step);

// The file's data format (step "Reading the audio format").
AudioStreamBasicDescription fileDataFormat(const AudioReader& file);

// Mono or stereo, interleaved, packed signed 16-bit linear PCM.
bool isInterleavedPcm16(const AudioStreamBasicDescription& format);

// MP3 or linear PCM, mono or stereo, 8000 to 192000 Hz.
bool hasSupportedProviderGeometry(const AudioStreamBasicDescription& format);
