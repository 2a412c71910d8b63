// The helper never outlives its parent.
#pragma once

#include <sys/types.h>

// Every 250 ms until a process flag is set: when this process's parent is no
// longer parentPid, or parentPid no longer exists, the process ends at once
// with exit code 4, leaving its session, socket and pid file as they are.
void ParentWatchdog(pid_t parentPid);
