#pragma once

#include <gtest/gtest.h>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "dispatch/VirtualTime.h"

namespace test_support {

// Runs virtual time up to the uptime `deadline` one item at a time and, after each, waits
// until what it sent over a camera service socket served by this process was taken in:
// what a message does on arrival is posted to virtual queues at the instant it was sent,
// as in process, before the clock moves on or the next item runs. Leaves the clock at
// `deadline`.
inline void runVirtualTimeAndMessagesUntil(dispatch_testing::VirtualTime& time,
                                           std::uint64_t deadline) {
  std::optional<std::uint64_t> taken =
      cmio_testing::waitUntilMessagesTakenIn(std::chrono::milliseconds(0));
  for (;;) {
    bool ran = time.runOne(deadline);
    std::optional<std::uint64_t> takenNow =
        cmio_testing::waitUntilMessagesTakenIn(std::chrono::seconds(60));
    ASSERT_TRUE(takenNow) << "a message never arrived";
    if (!ran && takenNow == taken) break;
    taken = takenNow;
  }
  time.advance(deadline - time.now());
}

// Runs what is due now, and what messages over the socket bring, until nothing more is.
inline void settleVirtualTimeAndMessages(dispatch_testing::VirtualTime& time) {
  runVirtualTimeAndMessagesUntil(time, time.now());
}

}  // namespace test_support
