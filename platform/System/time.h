#pragma once

#include <time.h>

#include <cstdint>

// The uptime clock: nanoseconds that do not count time asleep. Linux's closest clock is
// CLOCK_MONOTONIC_RAW.
inline constexpr clockid_t CLOCK_UPTIME_RAW = CLOCK_MONOTONIC_RAW;

std::uint64_t clock_gettime_nsec_np(clockid_t clock);

namespace system_detail {
// The machine's own reading, whatever a test has set: for code that waits in real time.
std::uint64_t machineClockNs(clockid_t clock);
}  // namespace system_detail

namespace system_testing {

// While virtual, CLOCK_UPTIME_RAW reads the value set here instead of the machine's
// clock, so that timers and timestamps follow one virtual clock.
void setVirtualUptime(std::uint64_t nowNs);
void useMachineUptime();

}  // namespace system_testing
