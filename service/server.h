// Serve mode: the bootstrap, the private socket and pid file, the parent
// watchdog and the accept loop that answers one request per connection.
#pragma once

#include "service/bootstrap.h"

class LiveSession;

// Exit codes of serve mode.
inline constexpr int kExitClean = 0;
inline constexpr int kExitBootstrapFailed = 2;
inline constexpr int kExitSocketFailed = 3;

// Until a process flag is set, or poll or accept fail for good: ticks the
// session, waits up to 250 ms for a connection, admits only the bootstrap
// parent, reads one line within 5 s and writes one reply within 5 s. Sets
// gStopRequested once a "shutdown" has been answered.
void RunAcceptLoop(int listenFd, const Bootstrap& bootstrap, LiveSession& session);

// The whole serve mode on standard input; returns the exit code (the
// watchdog ends the process itself when the parent goes). The process's one
// session exists from the start of the watchdog on, and at the end is
// stopped and destroyed before the socket closes.
int RunServer();
