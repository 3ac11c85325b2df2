#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// The uptime clock: nanoseconds that do not count time asleep. Linux's closest clock is
// CLOCK_MONOTONIC_RAW.
inline constexpr clockid_t CLOCK_UPTIME_RAW = CLOCK_MONOTONIC_RAW;

std::uint64_t clock_gettime_nsec_np(clockid_t clock);

namespace system_testing {

// While set, CLOCK_UPTIME_RAW reads this value instead of the machine's clock, so that
// timers and timestamps follow one virtual clock. Pass nullptr to return to real time.
void setVirtualUptime(const std::atomic<std::uint64_t>* source);

}  // namespace system_testing
