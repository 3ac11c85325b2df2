/*
 * Turns SIGINT and SIGTERM into a flag for commands to poll, and keeps the first signal's number
 * for the exit status.
 */
#include "Interruption.h"

#include <signal.h>

namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptingSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void noteInterruption(int signal) {
  // The exchange succeeds only from 0, so a second signal does not replace the first one's number.
  int none = 0;
  interruptingSignal.compare_exchange_strong(none, signal);
  interrupted.store(true);
}

}  // namespace

const std::atomic<bool>& stopOnInterruption() {
  struct sigaction action {};
  action.sa_handler = noteInterruption;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return interrupted;
}

int interruptionExitStatus() {
  const int signal = interruptingSignal.load();
  return signal ? 128 + signal : 0;
}
