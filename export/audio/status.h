// Turning library results into statuses, and statuses into failures.
#pragma once

#include <string>

#include "export/audio/os_status.h"

// The four characters in single quotes when every byte is printable ASCII,
// else the signed decimal number.
std::string statusText(OSStatus status);

// Throws std::runtime_error "<step> failed (<statusText>)" for a non-zero status.
void checkStatus(OSStatus status, const char* step);

// As checkStatus, for creating an output; one that would replace the input
// is refused in plain words.
void checkOutputCreated(OSStatus status, const char* step);

// Throws std::runtime_error with the message as it is.
[[noreturn]] void fail(const char* message);

// FFmpeg and errno results in status form: the few codes the audio calls
// report by name, anything else its negative value.
OSStatus statusFromAVError(int averror);
OSStatus statusFromErrno(int error);
