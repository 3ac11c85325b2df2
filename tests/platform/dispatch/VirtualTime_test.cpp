/*
 * Runs dispatch queues, delayed work and timer sources on a clock that moves only when a test
 * steps it, and checks exact times and order. Tests post work, then call runUntilIdle to run what
 * is due now, or advance to move the clock and run what falls due on the way. Blocks read that
 * same clock through clock_gettime_nsec_np.
 */
#include "dispatch/VirtualTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "support/LifetimeCounter.h"

namespace {

using dispatch_testing::VirtualTime;

// Integer division gives 33,333,333 ns, so 30 intervals take 999,999,990 ns and end just inside
// one second.
constexpr std::uint64_t kFrameIntervalNs = NSEC_PER_SEC / 30;

class VirtualTimeTest : public ::testing::Test {
 protected:
  // Declared before the queue, so virtual time is in force when the queue is created and outlasts
  // the fixture's handle to it.
  VirtualTime time;
  dispatch_queue_t queue = dispatch_queue_create("test.queue", DISPATCH_QUEUE_SERIAL);
};

TEST_F(VirtualTimeTest, DelayedWorkRunsAtItsDeadlineAndNotBefore) {
  std::uint64_t start = time.now();
  std::uint64_t ranAt = 0;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC), queue,
                 [&] { ranAt = clock_gettime_nsec_np(CLOCK_UPTIME_RAW); });
  time.runUntilIdle();
  // runUntilIdle left the clock alone, so this stops 1 ns short of the deadline and the next step
  // lands on it.
  time.advance(50 * NSEC_PER_MSEC - 1);
  EXPECT_EQ(ranAt, 0u);
  time.advance(1);
  EXPECT_EQ(ranAt, start + 50 * NSEC_PER_MSEC);
}

TEST_F(VirtualTimeTest, UptimeClockReadsTheVirtualClock) {
  EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW), time.now());
  time.advance(12345);
  EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW), VirtualTime::kDefaultStartNs + 12345);
}

TEST_F(VirtualTimeTest, QueueRunsItsItemsInPostingOrderOnlyWhenAsked) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) dispatch_async(queue, [&order, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  time.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(VirtualTimeTest, WorkKnowsWhichQueueItRunsOn) {
  bool checked = false;
  dispatch_async(queue, [&] {
    dispatch_assert_queue(queue);
    checked = true;
  });
  time.runUntilIdle();
  EXPECT_TRUE(checked);
}

TEST_F(VirtualTimeTest, AssertQueueEndsTheProcessOffTheQueue) {
  EXPECT_DEATH(dispatch_assert_queue(queue), "not running on queue 'test.queue'");
}

TEST_F(VirtualTimeTest, SyncEndsTheProcessRatherThanWaitForever) {
  // The queue runs only when the test steps it, so a caller blocked here could never be woken.
  EXPECT_DEATH(dispatch_sync(queue, [] {}), "dispatch_sync cannot wait in virtual time");
}

TEST_F(VirtualTimeTest, ItemsOnTwoQueuesInterleaveByDeadlineThenPostingOrder) {
  dispatch_queue_t other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  std::vector<std::string> order;
  auto note = [&order](std::string what) { return [&order, what] { order.push_back(what); }; };
  // The clock stands still while posting, so equal delays mean equal deadlines. At 0 and at 10 b
  // precedes a because it was posted first; a+20 runs last though posted before the others.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20), queue, note("a+20"));
  dispatch_async(other, note("b+0"));
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10), other, note("b+10"));
  dispatch_async(queue, note("a+0"));
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10), queue, note("a+10"));
  time.advance(100);
  EXPECT_EQ(order, (std::vector<std::string>{"b+0", "a+0", "b+10", "a+10", "a+20"}));
}

// Starts a repeating timer, first due at once, that logs the virtual time of each event. The
// handler refers to `fires`, so the vector must outlive any step that can still fire the timer.
dispatch_source_t startTimer(const dispatch_queue_t& queue, std::vector<std::uint64_t>& fires,
                             std::uint64_t intervalNs) {
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), intervalNs,
                            2 * NSEC_PER_MSEC);
  dispatch_source_set_event_handler(
      timer, [&fires] { fires.push_back(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); });
  dispatch_resume(timer);
  return timer;
}

TEST_F(VirtualTimeTest, ATimerIsRefusedAHandleOrFlags) {
  EXPECT_FALSE(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 1, 0, queue));
  EXPECT_FALSE(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 1, queue));
  EXPECT_TRUE(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue));
}

TEST_F(VirtualTimeTest, RepeatingTimerFiresAtOnceThenOnAFixedGrid) {
  std::vector<std::uint64_t> fires;
  std::uint64_t start = time.now();
  dispatch_source_t timer = startTimer(queue, fires, kFrameIntervalNs);
  time.runUntilIdle();
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0], start);
  time.advance(NSEC_PER_SEC);
  EXPECT_EQ(fires.size(), 31u);  // t, t + 1/30 s, ..., t + 30/30 s
  // The clock ends 10,030 intervals and 10 ns past the start. Comparing event k with start + k *
  // interval exposes an error that builds up from one event to the next.
  time.advance(10'000 * kFrameIntervalNs);
  ASSERT_GE(fires.size(), 10'000u);
  for (std::size_t k = 0; k < fires.size(); ++k) {
    ASSERT_EQ(fires[k], start + k * kFrameIntervalNs) << "event " << k << " drifted";
  }
  dispatch_source_cancel(timer);
}

TEST_F(VirtualTimeTest, CancelStopsEventsEvenOneAlreadyDue) {
  std::vector<std::uint64_t> fires;
  dispatch_source_t timer = startTimer(queue, fires, kFrameIntervalNs);
  time.runUntilIdle();
  ASSERT_EQ(fires.size(), 1u);
  // The next event becomes due, then the timer is cancelled before the queue runs it.
  dispatch_async(queue, [&] { dispatch_source_cancel(timer); });
  time.advance(kFrameIntervalNs - 1);
  // Passes 31 more grid points, k = 1 to 31, and none may add an event.
  time.advance(NSEC_PER_SEC);
  EXPECT_EQ(fires.size(), 1u);
  EXPECT_EQ(dispatch_source_testcancel(timer), 1);
}

TEST_F(VirtualTimeTest, SuspendedTimerDoesNotFire) {
  std::vector<std::uint64_t> fires;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, kFrameIntervalNs, 0);
  dispatch_source_set_event_handler(timer, [&] { fires.push_back(0); });
  time.advance(NSEC_PER_SEC);
  EXPECT_TRUE(fires.empty());
}

TEST(VirtualTimeLifetimeTest, EndingVirtualTimeReleasesPendingWork) {
  {
    // Declared first, so destroyed last: by then `held` is gone and the pending block has the only
    // reference left. The count reaches 0 only if ending virtual time drops that block.
    VirtualTime time;
    dispatch_queue_t queue = dispatch_queue_create("test.queue", DISPATCH_QUEUE_SERIAL);
    Ref<CountedObject> held = make<CountedObject>();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), queue, [held] {});
    std::vector<std::uint64_t> fires;
    dispatch_source_t timer = startTimer(queue, fires, kFrameIntervalNs);
  }
  EXPECT_EQ(CountedObject::alive().load(), 0);
}

}  // namespace
