// Signals only set a flag; the loops look at it on their next turn.
#pragma once

// Stores 1 into gSignalReceived and does nothing else.
void HandleSignal(int signal);

// Ignores SIGPIPE (a write to a peer that has gone fails with an error
// instead) and routes SIGTERM and SIGINT to HandleSignal, restarting the
// calls they interrupt.
void InstallSignalHandlers();
