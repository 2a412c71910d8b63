// The identity of a file the parent approved (device, inode, size and both
// time stamps in nanoseconds), taken from a stat record.
#pragma once

#include <sys/stat.h>

#include "session/types.h"

// False unless the record is of a regular file with a non-negative size
// whose time stamps fit in unsigned 64-bit nanoseconds.
bool AudioPromptIdentityFromStat(const struct stat& info, AudioPromptIdentity& identity);

bool SameAudioPromptIdentity(const AudioPromptIdentity& a, const AudioPromptIdentity& b);

// The record's identity equals expected.
bool StatMatchesAudioPromptIdentity(const struct stat& info, const AudioPromptIdentity& expected);
