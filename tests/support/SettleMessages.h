#pragma once

#include <gtest/gtest.h>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "dispatch/VirtualTime.h"

namespace test_support {

// Runs virtual time until nothing more is due and nothing is on its way over a camera
// service socket served by this process: what a message does on arrival is posted to
// virtual queues, so it runs again until a round takes in nothing new.
inline void settleVirtualTimeAndMessages(dispatch_testing::VirtualTime& time) {
  std::optional<std::uint64_t> taken =
      cmio_testing::waitUntilMessagesTakenIn(std::chrono::milliseconds(0));
  for (;;) {
    time.runUntilIdle();
    std::optional<std::uint64_t> takenNow =
        cmio_testing::waitUntilMessagesTakenIn(std::chrono::seconds(60));
    ASSERT_TRUE(takenNow) << "a message never arrived";
    if (takenNow == taken) return;
    taken = takenNow;
  }
}

}  // namespace test_support
