#pragma once

#include <optional>
#include <thread>

#include "CoreMediaIO/Service/CMIOFanOutSlice.h"

namespace test_support {

// Whether this kernel keeps a time slice that a thread asks for (Linux 6.12 and later);
// tried on a thread of its own, whose slice nobody else sees.
inline bool kernelKeepsSlicesOfAThreadsOwn() {
  bool kept = false;
  std::thread([&kept] {
    std::optional<cmio_fan_out_slice::ThreadScheduling> scheduling =
        cmio_fan_out_slice::schedulingOfThisThread();
    if (!scheduling) return;
    scheduling->runtime = cmio_fan_out_slice::kSliceNs;
    kept = cmio_fan_out_slice::scheduleThisThread(*scheduling) &&
           cmio_fan_out_slice::schedulingOfThisThread()->runtime == cmio_fan_out_slice::kSliceNs;
  }).join();
  return kept;
}

}  // namespace test_support
