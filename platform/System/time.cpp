#include "System/time.h"

namespace {
std::atomic<const std::atomic<std::uint64_t>*> virtualUptime{nullptr};
}

std::uint64_t clock_gettime_nsec_np(clockid_t clock) {
  if (clock == CLOCK_UPTIME_RAW) {
    if (const auto* source = virtualUptime.load(std::memory_order_acquire)) {
      return source->load(std::memory_order_acquire);
    }
  }
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

namespace system_testing {
void setVirtualUptime(const std::atomic<std::uint64_t>* source) {
  virtualUptime.store(source, std::memory_order_release);
}
}  // namespace system_testing
