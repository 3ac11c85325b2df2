#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Engine.h"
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

// Chains of work hop from queue to queue, each block posting the next one from a worker,
// while other threads post to the same queues: every queue runs one block at a time, each
// poster's blocks in the order posted, and nothing is lost.
TEST(RealTimeDispatchTest, QueuesStayExclusiveAndOrderedUnderContention) {
  constexpr int kQueues = 8;
  constexpr int kPosters = 6;
  constexpr int kItemsEach = 2'000;
  constexpr int kChains = 4;
  constexpr int kHopsPerChain = 2'000;
  struct Tally {
    dispatch_queue_t queue = dispatch_queue_create("test.contended", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> running{0};
    int overlaps = 0;  // the rest is touched only on the queue
    int outOfOrder = 0;
    int ran = 0;
    std::vector<int> lastSeen = std::vector<int>(kPosters, -1);
  };
  std::vector<Tally> tallies(kQueues);
  auto enter = [](Tally& tally) {
    dispatch_assert_queue(tally.queue);
    if (tally.running.fetch_add(1) != 0) ++tally.overlaps;
  };
  auto leave = [](Tally& tally) {
    ++tally.ran;
    tally.running.fetch_sub(1);
  };

  std::atomic<int> chainsDone{0};
  std::promise<void> allChainsDone;
  std::function<void(int, int)> hop = [&](int chain, int remaining) {
    Tally& tally = tallies[static_cast<std::size_t>((chain + remaining) % kQueues)];
    dispatch_async(tally.queue, [&, chain, remaining] {
      enter(tally);
      leave(tally);
      if (remaining > 0) {
        hop(chain, remaining - 1);
      } else if (chainsDone.fetch_add(1) + 1 == kChains) {
        allChainsDone.set_value();
      }
    });
  };
  for (int chain = 0; chain < kChains; ++chain) hop(chain, kHopsPerChain);

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kItemsEach; ++i) {
        Tally& tally = tallies[static_cast<std::size_t>((p + i) % kQueues)];
        dispatch_async(tally.queue, [&tally, &enter, &leave, p, i] {
          enter(tally);
          if (tally.lastSeen[p] >= i) ++tally.outOfOrder;
          tally.lastSeen[p] = i;
          leave(tally);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_EQ(allChainsDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  int ran = 0;
  for (Tally& tally : tallies) {
    dispatch_sync(tally.queue, [] {});
    EXPECT_EQ(tally.overlaps, 0);
    EXPECT_EQ(tally.outOfOrder, 0);
    ran += tally.ran;
  }
  EXPECT_EQ(ran, kPosters * kItemsEach + kChains * (kHopsPerChain + 1));
}

// Work that comes after the workers have gone back to sleep still runs: each round waits
// long enough for every worker to stop looking, then posts from outside and from a worker.
TEST(RealTimeDispatchTest, PostsAfterIdlePeriodsWakeAWorker) {
  constexpr int kRounds = 50;
  dispatch_queue_t first = dispatch_queue_create("test.idle.first", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t second = dispatch_queue_create("test.idle.second", DISPATCH_QUEUE_SERIAL);
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<void> done;
    dispatch_async(first, [&] { dispatch_async(second, [&] { done.set_value(); }); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round;
  }
}

// How a block waits for work it posted: asleep on a future, or busy on its own thread.
enum class Waiting { blocked, spinning };

// Posts to `other`, then waits the given way for what it posted to run; whether it ran.
bool postAndWaitForIt(const dispatch_queue_t& other, Waiting how) {
  auto posted = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  dispatch_async(other, [posted, ran] {
    ran->store(true);
    posted->set_value();
  });
  std::future<void> done = posted->get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (how == Waiting::blocked) {
    done.wait_until(deadline);
  } else {
    while (!ran->load() && std::chrono::steady_clock::now() < deadline) {
    }
  }
  return ran->load();
}

class WaitingBlockTest : public testing::TestWithParam<Waiting> {};

// A block that posts to another queue and waits for that work, without dispatch_sync,
// gets it while every other worker sleeps: a worker that wakes nobody for what it posts,
// since it expects to take it itself, still gets a sleeper woken while it waits.
TEST_P(WaitingBlockTest, ABlockWaitingForWorkItPostedGetsIt) {
  constexpr int kRounds = 20;
  dispatch_queue_t waiting = dispatch_queue_create("test.waiting", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<bool> outcome;
    dispatch_async(waiting, [&] {
      outcome.set_value(postAndWaitForIt(other, GetParam()));
    });
    std::future<bool> result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "round " << round;
    EXPECT_TRUE(result.get()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(WaysToWait, WaitingBlockTest,
                         testing::Values(Waiting::blocked, Waiting::spinning),
                         [](const testing::TestParamInfo<Waiting>& param) {
                           return param.param == Waiting::blocked ? std::string("blocked")
                                                                  : std::string("spinning");
                         });

// A thread outside the pool that runs its own posts: everything it posts runs, one block
// at a time per queue and in posting order, and work those blocks post runs too.
TEST(RealTimeDispatchTest, PostsRunByThePostingThreadLoseAndReorderNothing) {
  constexpr int kRounds = 200;
  constexpr int kItemsEach = 8;
  dispatch_queue_t first = dispatch_queue_create("test.here.first", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t second = dispatch_queue_create("test.here.second", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;  // touched only on `first`
  std::atomic<int> chained{0};
  std::thread poster([&] {
    for (int round = 0; round < kRounds; ++round) {
      dispatch_detail::RunPostsHere here;
      for (int i = 0; i < kItemsEach; ++i) {
        dispatch_async(first, [&, value = round * kItemsEach + i] {
          dispatch_assert_queue(first);
          order.push_back(value);
          dispatch_async(second, [&] { chained.fetch_add(1); });
        });
      }
    }
  });
  poster.join();
  dispatch_sync(first, [] {});
  dispatch_sync(second, [] {});
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRounds * kItemsEach));
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
  EXPECT_EQ(chained.load(), kRounds * kItemsEach);
}

class WaitingPosterTest : public testing::TestWithParam<Waiting> {
 protected:
  // Runs `poster` on a thread of its own, round after round while every worker sleeps;
  // each round must end, with the work it waited for done.
  static void expectEveryRoundGetsItsWork(int rounds, const std::function<bool()>& poster) {
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::promise<bool> outcome;
      std::thread posting([&] { outcome.set_value(poster()); });
      std::future<bool> result = outcome.get_future();
      ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready)
          << "round " << round;
      posting.join();
      EXPECT_TRUE(result.get()) << "round " << round;
    }
  }
  dispatch_queue_t other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
};

// A thread that would run its posts itself but waits for one of them first, while every
// worker sleeps: a worker is woken for it.
TEST_P(WaitingPosterTest, APosterWaitingForWorkItWouldRunItselfGetsIt) {
  expectEveryRoundGetsItsWork(20, [&] {
    dispatch_detail::RunPostsHere here;
    return postAndWaitForIt(other, GetParam());
  });
}

// The same after many quick posts: they leave the timer of the wake it owes armed from one
// to the next, and the waker, finding the debt that waits too young when that timer
// expires (it began a little after the quick ones), must arm it again for that debt.
TEST_P(WaitingPosterTest, APosterWaitingRightAfterQuickPostsGetsIt) {
  constexpr int kQuickPosts = 64;
  expectEveryRoundGetsItsWork(20, [&] {
    for (int i = 0; i < kQuickPosts; ++i) {
      dispatch_detail::RunPostsHere here;
      dispatch_async(other, [] {});
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150));
    dispatch_detail::RunPostsHere here;
    return postAndWaitForIt(other, GetParam());
  });
}

// Paying a debt leaves none owed: a poster that got a worker for one post and then posts
// again and waits again gets a worker again.
TEST_P(WaitingPosterTest, APosterThatWaitsTwiceGetsBoth) {
  expectEveryRoundGetsItsWork(10, [&] {
    dispatch_detail::RunPostsHere here;
    bool first = postAndWaitForIt(other, GetParam());
    return first && postAndWaitForIt(other, GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(WaysToWait, WaitingPosterTest,
                         testing::Values(Waiting::blocked, Waiting::spinning),
                         [](const testing::TestParamInfo<Waiting>& param) {
                           return param.param == Waiting::blocked ? std::string("blocked")
                                                                  : std::string("spinning");
                         });

// What sets going the block that waits for a later timer.
enum class SetGoingBy { dispatchAfter, timerSource };

class TimerHeldUpTest : public testing::TestWithParam<SetGoingBy> {};

// The timer thread runs the work a due timer sets going itself: a block there that waits
// for a later timer's work still gets it, as another thread takes the timers over.
TEST_P(TimerHeldUpTest, ABlockATimerSetGoingThatWaitsForALaterTimerGetsIt) {
  constexpr int kRounds = 10;
  dispatch_queue_t waiting = dispatch_queue_create("test.timer.waiting", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t other = dispatch_queue_create("test.timer.other", DISPATCH_QUEUE_SERIAL);
  for (int round = 0; round < kRounds; ++round) {
    auto outcome = std::make_shared<std::promise<bool>>();
    auto waitForALaterTimer = [outcome, other] {
      auto later = std::make_shared<std::promise<void>>();
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), other,
                     [later] { later->set_value(); });
      outcome->set_value(later->get_future().wait_for(std::chrono::seconds(60)) ==
                         std::future_status::ready);
    };
    dispatch_source_t timer = nullptr;
    if (GetParam() == SetGoingBy::dispatchAfter) {
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), waiting, waitForALaterTimer);
    } else {
      timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, waiting);
      dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, DISPATCH_TIME_FOREVER, 0);
      dispatch_source_set_event_handler(timer, waitForALaterTimer);
      dispatch_resume(timer);
    }
    std::future<bool> result = outcome->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "round " << round;
    EXPECT_TRUE(result.get()) << "round " << round;
    if (timer) dispatch_source_cancel(timer);
  }
}

INSTANTIATE_TEST_SUITE_P(WaysToWait, TimerHeldUpTest,
                         testing::Values(SetGoingBy::dispatchAfter, SetGoingBy::timerSource),
                         [](const testing::TestParamInfo<SetGoingBy>& param) {
                           return param.param == SetGoingBy::dispatchAfter
                                      ? std::string("dispatchAfter")
                                      : std::string("timerSource");
                         });

// Timers whose work holds the timer thread up for about as long as it may be held before
// another takes the timers over: each hand-over comes at a different point of the held-up
// thread's turn, and every later timer still fires.
TEST(RealTimeDispatchTest, TimersKeepFiringAcrossHandOversAtEveryPointOfATurn) {
  constexpr int kRounds = 300;
  dispatch_queue_t busy = dispatch_queue_create("test.timer.busy", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t next = dispatch_queue_create("test.timer.next", DISPATCH_QUEUE_SERIAL);
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t holdNs = (400 + (round * 37) % 200) * NSEC_PER_USEC;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 0), busy, [holdNs] {
      std::uint64_t until = clock_gettime_nsec_np(CLOCK_UPTIME_RAW) + holdNs;
      while (clock_gettime_nsec_np(CLOCK_UPTIME_RAW) < until) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(holdNs / NSEC_PER_USEC));
    auto fired = std::make_shared<std::promise<void>>();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_USEC), next,
                   [fired] { fired->set_value(); });
    ASSERT_EQ(fired->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "round " << round;
  }
}

// Many queues made ready at once, more than there are workers: all of them run.
TEST(RealTimeDispatchTest, ABurstAcrossManyQueuesRunsThemAll) {
  constexpr int kQueues = 200;
  constexpr int kItemsEach = 20;
  std::vector<dispatch_queue_t> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(dispatch_queue_create("test.many", DISPATCH_QUEUE_SERIAL));
  std::atomic<int> ran{0};
  std::promise<void> allRan;
  for (int i = 0; i < kItemsEach; ++i) {
    for (const dispatch_queue_t& queue : queues) {
      dispatch_async(queue, [&] {
        if (ran.fetch_add(1) + 1 == kQueues * kItemsEach) allRan.set_value();
      });
    }
  }
  ASSERT_EQ(allRan.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ran.load(), kQueues * kItemsEach);
}

// Blocks on different queues run at the same time: each waits until all have started,
// which only finishes if every one of them has a worker of its own.
TEST(RealTimeDispatchTest, DifferentQueuesRunAtOnce) {
  constexpr int kQueues = 4;  // the engine never has fewer workers
  std::vector<dispatch_queue_t> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(dispatch_queue_create("test.parallel", DISPATCH_QUEUE_SERIAL));
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool allStarted = true;
  for (const dispatch_queue_t& queue : queues) {
    dispatch_async(queue, [&] {
      std::unique_lock guard(lock);
      ++started;
      changed.notify_all();
      if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return started == kQueues; })) allStarted = false;
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock guard(lock);
  ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return finished == kQueues; }));
  EXPECT_TRUE(allStarted);
}

}  // namespace
