/*
 * Gives the calling thread the fan-out slice or the kernel's own, with a per-thread flag sparing
 * system calls while the choice stands.
 */
#include "CoreMediaIO/Service/CMIOFanOutSlice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cmio_fan_out_slice {
namespace {

// Whether this thread runs with the fan-out slice; changed only when the fan-out does.
thread_local bool fanningOut = false;

}  // namespace

std::optional<ThreadScheduling> schedulingOfThisThread() {
  ThreadScheduling scheduling;
  if (syscall(SYS_sched_getattr, 0, &scheduling, sizeof scheduling, 0) != 0) return std::nullopt;
  return scheduling;
}

void fitThisThread(std::size_t consumers) {
  // From 1 consumer to 2 goes on; from 2 to 3 returns once the slice is set.
  if (consumers == 0 || (consumers > 1) == fanningOut) return;
  std::optional<ThreadScheduling> scheduling = schedulingOfThisThread();
  if (!scheduling || (scheduling->policy != SCHED_OTHER && scheduling->policy != SCHED_BATCH))
    return;
  scheduling->runtime = consumers > 1 ? kSliceNs : 0;
  // A refused change leaves the flag alone, so the next call tries again.
  if (syscall(SYS_sched_setattr, 0, &*scheduling, 0) == 0) fanningOut = consumers > 1;
}

}  // namespace cmio_fan_out_slice
