#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"

namespace {

// Many threads post to one serial queue: every item runs, one at a time, and each
// poster's items run in the order it posted them.
TEST(RealTimeDispatchTest, SerialQueueLosesAndReordersNothing) {
  constexpr int kPosters = 8;
  constexpr int kItemsEach = 5000;
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::vector<int> lastSeen(kPosters, -1);  // touched only on the queue
  int running = 0;
  int overlaps = 0;
  int outOfOrder = 0;
  int total = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kItemsEach; ++i) {
        dispatch_async(queue, [&, p, i] {
          if (++running != 1) ++overlaps;
          if (lastSeen[p] != i - 1) ++outOfOrder;
          lastSeen[p] = i;
          ++total;
          --running;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  std::promise<void> drained;
  dispatch_async(queue, [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(total, kPosters * kItemsEach);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(outOfOrder, 0);
}

TEST(RealTimeDispatchTest, DelayedWorkRunsNoEarlierThanItsDeadline) {
  dispatch_queue_t queue = dispatch_queue_create("test.delayed", DISPATCH_QUEUE_SERIAL);
  dispatch_time_t deadline = dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC);
  std::promise<std::uint64_t> ranAt;
  dispatch_after(deadline, queue, [&] { ranAt.set_value(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); });
  EXPECT_GE(ranAt.get_future().get(), deadline);
}

TEST(RealTimeDispatchTest, SyncWaitsForEarlierWork) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) dispatch_async(queue, [&order, i] { order.push_back(i); });
  dispatch_sync(queue, [&] { order.push_back(100); });
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order.back(), 100);
}

TEST(RealTimeDispatchTest, TimerFiresOnItsQueueUntilCancelled) {
  dispatch_queue_t queue = dispatch_queue_create("test.timer", DISPATCH_QUEUE_SERIAL);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::atomic<int> events{0};
  std::promise<void> fiveEvents;
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer, [&] {
    dispatch_assert_queue(queue);
    if (events.fetch_add(1) + 1 == 5) {
      dispatch_source_cancel(timer);
      fiveEvents.set_value();
    }
  });
  dispatch_resume(timer);
  fiveEvents.get_future().wait();
  // Anything still in flight has drained once the queue has run a later item.
  dispatch_sync(queue, [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dispatch_sync(queue, [] {});
  EXPECT_EQ(events.load(), 5);
}

}  // namespace
