// The audio files the protocol self-test writes for its decoder checks.
#pragma once

#include <cstdint>
#include <filesystem>

// The file type and format codes of the platform's audio file writer.
using AudioFileTypeID = std::uint32_t;
using AudioFormatID = std::uint32_t;

inline constexpr AudioFileTypeID kAudioFileAIFFType = 0x41494646;   // 'AIFF'
inline constexpr AudioFileTypeID kAudioFileCAFType = 0x63616666;    // 'caff'
inline constexpr AudioFormatID kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr AudioFormatID kAudioFormatULaw = 0x756C6177;       // 'ulaw'

// A new 16-bit mono PCM WAV file of frames samples: a repeating eight-step
// pattern, or with marker 1024 for the first 160000 samples and 30000 after.
// Never replaces an existing file; true when every byte was written, synced
// and closed, else the file is removed.
bool WriteProtocolTestWave(const std::filesystem::path& file, std::uint32_t sampleRate, std::uint64_t frames,
                           bool marker = false);

// A 16000 Hz, 4096-frame 220 Hz tone as 16-bit big-endian PCM or as µ-law,
// replacing any file at the path. Other formats are refused before anything
// is created; a failure after creation removes the file.
bool WriteProtocolTestConvertedAudio(const std::filesystem::path& file, AudioFileTypeID fileType, AudioFormatID format,
                                     std::uint32_t channels = 1);
