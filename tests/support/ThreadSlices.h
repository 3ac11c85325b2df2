#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "CoreMediaIO/Service/CMIOFanOutSlice.h"

namespace test_support {

// Whether this kernel keeps a time slice that a thread asks for (Linux 6.12 and later);
// tried on a thread of its own, whose slice nobody else sees.
// Asked with system calls of its own, so that a fault in the code under test cannot make
// its tests skip.
inline bool kernelKeepsSlicesOfAThreadsOwn() {
  bool kept = false;
  std::thread([&kept] {
    cmio_fan_out_slice::ThreadScheduling scheduling;
    auto ask = [&scheduling] {
      return syscall(SYS_sched_getattr, 0, &scheduling, sizeof scheduling, 0) == 0;
    };
    if (!ask()) return;
    scheduling.size = sizeof scheduling;
    scheduling.runtime = cmio_fan_out_slice::kSliceNs;
    kept = syscall(SYS_sched_setattr, 0, &scheduling, 0) == 0 && ask() &&
           scheduling.runtime == cmio_fan_out_slice::kSliceNs;
  }).join();
  return kept;
}

}  // namespace test_support
