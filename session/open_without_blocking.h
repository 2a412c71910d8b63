// Opens a name that others can change without letting what is found there
// block the caller: a FIFO without a writer, a device or a leased file would
// otherwise hold the open, and with it the whole helper. Only a regular file
// is switched back to blocking use; anything else stays non-blocking for the
// caller's own type check to refuse.
#pragma once

#include <sys/types.h>

#include "session/scoped_fd.h"

// openat(dirFd, name, flags | O_NONBLOCK, mode), then fstat, then the flag
// cleared for a regular file. Invalid when the open, the fstat or the clear
// fails.
ScopedFd OpenWithoutBlocking(int dirFd, const char* name, int flags, mode_t mode = 0);
