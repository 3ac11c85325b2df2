#include "System/time.h"

#include <atomic>

namespace {
// Process-wide rather than owned by a test's clock object, so that a reading on another
// thread never touches a clock that has gone.
std::atomic<bool> uptimeIsVirtual{false};
std::atomic<std::uint64_t> virtualUptimeNs{0};
}  // namespace

namespace system_detail {
std::uint64_t machineClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}
}  // namespace system_detail

std::uint64_t clock_gettime_nsec_np(clockid_t clock) {
  if (clock == CLOCK_UPTIME_RAW && uptimeIsVirtual.load(std::memory_order_acquire)) {
    return virtualUptimeNs.load(std::memory_order_acquire);
  }
  return system_detail::machineClockNs(clock);
}

namespace system_testing {
void setVirtualUptime(std::uint64_t nowNs) {
  virtualUptimeNs.store(nowNs, std::memory_order_release);
  uptimeIsVirtual.store(true, std::memory_order_release);
}
void useMachineUptime() { uptimeIsVirtual.store(false, std::memory_order_release); }
}  // namespace system_testing
