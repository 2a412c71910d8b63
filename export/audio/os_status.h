// Status codes of the audio calls, in the platform's OSStatus form: 0 for
// success, a negative number or a four-character code for a failure.
#pragma once

#include <cstdint>

using OSStatus = int32_t;

constexpr OSStatus fourCharCode(const char (&code)[5]) {
  return static_cast<OSStatus>((static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
                               static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_FileNotFoundError = -43;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioFilePermissionsError = fourCharCode("prm?");
constexpr OSStatus kAudioFileUnsupportedFileTypeError = fourCharCode("typ?");
constexpr OSStatus kAudioFileUnsupportedDataFormatError = fourCharCode("fmt?");
constexpr OSStatus kAudioFileInvalidFileError = fourCharCode("dta?");

// Ours, not the platform's: an output that would replace the input.
constexpr OSStatus kOutputIsKeptFileError = fourCharCode("kep?");
