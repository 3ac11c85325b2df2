#include "CoreMediaIO/PipeWire/CMIOFrameRateLimiter.h"

#include <algorithm>

void CMIOFrameRateLimiter::setRate(std::uint32_t numerator, std::uint32_t denominator) {
  intervalNs_ = numerator == 0 ? 0 : std::uint64_t{denominator} * 1'000'000'000 / numerator;
  nextDueNs_.reset();
}

bool CMIOFrameRateLimiter::admits(std::uint64_t timeNs) {
  if (intervalNs_ == 0) return true;
  std::uint64_t slackNs = intervalNs_ / 4;
  if (nextDueNs_ && timeNs + slackNs < *nextDueNs_) return false;
  // Due one interval after the last due time, keeping a steady source's phase; after a
  // pause, one interval (less the slack) after this frame, so that no burst catches up.
  std::uint64_t afterThis = timeNs + intervalNs_ - slackNs;
  nextDueNs_ = nextDueNs_ ? std::max(*nextDueNs_ + intervalNs_, afterThis) : timeNs + intervalNs_;
  return true;
}
