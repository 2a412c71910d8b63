#pragma once

#include <cstdint>
#include <string>

namespace audiogram {

// Audio step results shown as the platform's status codes: 0 for success.
using OSStatus = int32_t;

constexpr OSStatus fourCharCode(const char (&code)[5]) {
  return static_cast<OSStatus>((uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
                               (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3])));
}

constexpr OSStatus kStatusFileNotFound = -43;
constexpr OSStatus kStatusParameter = -50;
constexpr OSStatus kStatusPermissions = fourCharCode("prm?");
constexpr OSStatus kStatusUnknownFileType = fourCharCode("typ?");
constexpr OSStatus kStatusUnsupportedFormat = fourCharCode("fmt?");
constexpr OSStatus kStatusInvalidData = fourCharCode("dta?");

OSStatus statusFromErrno(int error);
OSStatus statusFromAVError(int error);
OSStatus statusFromSndfileError(int error, int savedErrno);

// Nothing for 0; else fails with "<step> failed (<status>)".
void checkAudioStatus(OSStatus status, const std::string& step);

}  // namespace audiogram
