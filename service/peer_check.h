// Only the parent that wrote the bootstrap may talk to the helper.
#pragma once

#include <sys/types.h>

// True when the connected peer runs as this process's user and is the
// process parentPid, as the kernel reports them for the connection.
bool IsAdmittedPeer(int connection, pid_t parentPid);
