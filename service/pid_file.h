// The pid file through which the parent finds the helper's process.
#pragma once

#include <sys/types.h>

#include "service/bootstrap.h"

// Writes {"instanceId", "parentPid", "pid"} as one line to the bootstrap's
// pid path: created exclusively without following a link, mode 0600,
// synced. On a failure after the file was created it is removed again; a
// file this call did not create is never removed.
bool WritePidFile(const Bootstrap& bootstrap, pid_t pid);
