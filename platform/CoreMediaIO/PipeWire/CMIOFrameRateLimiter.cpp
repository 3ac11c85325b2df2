#include "CoreMediaIO/PipeWire/CMIOFrameRateLimiter.h"

#include <algorithm>

void CMIOFrameRateLimiter::setRate(std::uint32_t numerator, std::uint32_t denominator) {
  intervalNs_ = numerator == 0 ? 0 : std::uint64_t{denominator} * 1'000'000'000 / numerator;
  bookedUntilNs_.reset();
}

bool CMIOFrameRateLimiter::admits(std::uint64_t timeNs) {
  if (intervalNs_ == 0) return true;
  if (bookedUntilNs_ && timeNs + intervalNs_ < *bookedUntilNs_) return false;
  // After a pause the booking starts from this frame: no burst catches up.
  bookedUntilNs_ = std::max(bookedUntilNs_.value_or(timeNs), timeNs) + intervalNs_;
  return true;
}
