#pragma once

#include <atomic>

// From the first call on, Ctrl-C (SIGINT) and SIGTERM set the returned flag instead of
// ending the process, so that a command can stop its streams and say what it did.
const std::atomic<bool>& stopOnInterruption();
// 128 + the signal that stopped the command, as a shell reports a program that a signal
// ended, so that a script can tell a stopped run from a complete one; 0 while none came.
int interruptionExitStatus();
