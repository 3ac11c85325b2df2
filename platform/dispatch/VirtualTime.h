#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "dispatch/Engine.h"

namespace dispatch_testing {

// While an instance exists, every queue and timer in the process runs on the thread that
// calls runUntilIdle() or advance(), in (deadline, posting order), and CLOCK_UPTIME_RAW
// reads the virtual clock. Time moves only through advance(). Only one may exist at once.
class VirtualTime final : public dispatch_detail::Engine {
 public:
  // An uptime well away from zero, as on a machine that has been running for a while.
  static constexpr std::uint64_t kDefaultStartNs = 1'000'000'000'000ull;

  explicit VirtualTime(std::uint64_t startNs = kDefaultStartNs);
  // Discards the work still pending (releasing what it holds) and returns to real time.
  ~VirtualTime() override;
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  std::uint64_t now() const override { return now_.load(std::memory_order_acquire); }

  // Runs everything due at the current time, including work that it posts.
  void runUntilIdle();
  // Runs everything due within the next `deltaNs`, moving the clock to each item's
  // deadline as it goes, and leaves the clock at now + deltaNs.
  void advance(std::uint64_t deltaNs);
  // Items waiting, due or not.
  std::size_t pendingCount() const;
  // Runs the first item due by the uptime `limit`, moving the clock to its deadline; false
  // when there is none. For tests that look at what one item set going before the next.
  bool runOne(std::uint64_t limit);

  void post(Ref<DispatchQueue> queue, dispatch_block_t block) override;
  void postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) override;

 private:
  struct Item {
    Ref<DispatchQueue> queue;
    dispatch_block_t block;
  };

  void moveClockTo(std::uint64_t nowNs);

  std::atomic<std::uint64_t> now_;
  mutable std::mutex lock_;
  std::map<dispatch_detail::DeadlineKey, Item> items_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace dispatch_testing
