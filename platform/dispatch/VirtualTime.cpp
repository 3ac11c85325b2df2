/*
 * Keeps posted blocks in a map ordered by deadline, then posting number, and runs them on the
 * calling thread against a clock that is just a stored number. Both run loops go through runOne,
 * which takes out one item per call. Each clock change is also passed on as the system uptime.
 */
#include "dispatch/VirtualTime.h"

#include <cstdio>
#include <cstdlib>

namespace dispatch_testing {

VirtualTime::VirtualTime(std::uint64_t startNs) : now_(startNs) {
  if (dispatch_detail::installVirtualEngine(this)) {
    std::fprintf(stderr, "VirtualTime: only one may exist at a time\n");
    std::abort();
  }
  system_testing::setVirtualUptime(startNs);
}

VirtualTime::~VirtualTime() {
  dispatch_detail::installVirtualEngine(nullptr);
  system_testing::useMachineUptime();
  std::map<dispatch_detail::DeadlineKey, Item> discarded;
  {
    std::lock_guard guard(lock_);
    discarded.swap(items_);
  }
  // Destroying the blocks may release objects whose destructors post again; those posts
  // now go to real time, which is fine since nothing here waits for them.
}

void VirtualTime::post(Ref<DispatchQueue> queue, dispatch_block_t block) {
  postAt(now(), std::move(queue), std::move(block));
}

void VirtualTime::postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) {
  std::lock_guard guard(lock_);
  // The number keeps items with equal deadlines as separate keys.
  items_.emplace(dispatch_detail::DeadlineKey{deadline, nextSequence_++}, Item{std::move(queue), std::move(block)});
}

bool VirtualTime::runOne(std::uint64_t limit) {
  Item item;
  {
    std::lock_guard guard(lock_);
    auto first = items_.begin();
    if (first == items_.end() || first->first.deadline > limit) return false;
    // An overdue item runs at the current time, so the clock is not set back.
    if (first->first.deadline > now()) moveClockTo(first->first.deadline);
    item = std::move(first->second);
    items_.erase(first);
  }
  // The lock is released by now, because a block that posts takes it again.
  dispatch_detail::RunningOn running(item.queue.get());
  item.block();
  return true;
}

void VirtualTime::runUntilIdle() {
  while (runOne(now())) {
  }
}

void VirtualTime::advance(std::uint64_t deltaNs) {
  // From 100, advance(50) with items at 120 and 160 runs the first at 120, then ends at 150 with
  // the second pending.
  std::uint64_t target = now() + deltaNs;
  while (runOne(target)) {
  }
  moveClockTo(target);
}

std::size_t VirtualTime::pendingCount() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

void VirtualTime::moveClockTo(std::uint64_t nowNs) {
  now_.store(nowNs, std::memory_order_release);
  system_testing::setVirtualUptime(nowNs);
}

}  // namespace dispatch_testing
