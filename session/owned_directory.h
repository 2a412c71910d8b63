// Checks and opens for the directories of the per-user data tree: each is
// opened without following a symbolic link and must belong to the user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "session/scoped_fd.h"

// Permission bits a shared directory of the data tree must not carry: group
// or other write.
inline constexpr mode_t kSharedDirectoryForbiddenBits = 022;

// openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
// -1 with errno set on failure.
int OpenDirectoryNoFollow(int dirFd, const char* name);

// A directory owned by the calling user with none of the forbidden mode bits.
bool IsOwnedDirectory(const struct stat& info, mode_t forbiddenBits);

// Opens name below dirFd without following a link and keeps it only if it is
// such a directory; info receives its stat record.
ScopedFd OpenOwnedDirectory(int dirFd, const char* name, mode_t forbiddenBits, struct stat& info);

// The data root itself, by its absolute path: an owned directory without the
// shared directory's forbidden bits.
ScopedFd OpenOwnedDataRoot(const std::filesystem::path& dataRoot, struct stat& info);
