#pragma once

#include <atomic>

// From the first call on, Ctrl-C (SIGINT) and SIGTERM set the returned flag instead of
// ending the process, so that a command can stop its streams and say what it did.
const std::atomic<bool>& stopOnInterruption();
