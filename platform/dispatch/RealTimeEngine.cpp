#include <linux/futex.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Engine.h"

namespace dispatch_detail {
namespace {

// A worker that runs out of work keeps looking this long before it sleeps, so that work
// that keeps flowing finds a worker awake instead of paying a wake-up per post.
constexpr std::uint64_t kLookBeforeSleepNs = 10 * NSEC_PER_USEC;
// At most this many workers look at once; the others sleep.
constexpr int kMaxLookingWorkers = 2;
// A queue runs at most this many items before letting other ready queues run.
constexpr int kDrainBatch = 64;
// A thread outside the pool that runs its own posts (RunPostsHere) keeps at most this many
// queues for itself at a time; a fan-out to more goes to the pool, to run side by side.
constexpr std::size_t kMostQueuesRunHere = 2;
// A worker that posts while nobody looks for work takes the queue itself when its block
// ends, and wakes nobody; should it still be busy this long after, a sleeper is woken, so
// that a block waiting for work it posted, or a long one, holds nothing up for good.
constexpr std::uint64_t kOwedWakeAfterNs = 500 * NSEC_PER_USEC;
// A thread whose debts begin this far apart on average, or less, leaves its owed wake's
// timer armed between them (see OwedWake). A gap counts as kLongestCountedDebtGapNs at
// most, so that after a quiet spell a steady stream of debts soon keeps the timer again.
constexpr std::uint64_t kDebtGapThatKeepsTheTimerNs = kOwedWakeAfterNs / 4;
constexpr std::uint64_t kLongestCountedDebtGapNs = 2 * kOwedWakeAfterNs;

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Apart on cache lines: what one thread writes often should not slow down another.
constexpr std::size_t kCacheLine = 64;

// Sleeping on the word itself: a wake-up is one system call, with no lock to take on
// either side. The word's atomic accesses order the data; the futex only blocks.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void waitWhileZero(std::atomic<std::uint32_t>& word) {
  while (word.load(std::memory_order_acquire) == 0)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
            nullptr, 0);
}

void wakeWaiter(std::atomic<std::uint32_t>& word) {
  word.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// A wake-up that a thread owes the pool: set when it posts and wakes nobody, since it will
// come to the work itself; the waker thread pays it once it is kOwedWakeAfterNs old.
// `timer` is armed while a wake is owed. A thread whose debts come several times in that
// span, on average, leaves it armed from one debt to the next: the waker, when it expires,
// arms it again for whatever debt is owed then, so a thread that posts thousands of times
// a second does not pay two system calls for every post. A few debts in a burst, at a
// frame's pace, still disarm it, or the waker would be woken for every frame.
struct OwedWake {
  std::atomic<bool> owed{false};
  std::atomic<std::uint64_t> owedSince{0};  // when the debt owed now began
  std::atomic<bool> timerArmed{false};
  // The owing thread's own: when its previous debt began, and the gaps' moving average.
  std::uint64_t previousDebtAt = 0;
  std::uint64_t averageDebtGapNs = kLongestCountedDebtGapNs;
  int timer = -1;  // a timerfd
  struct HelpingThread* helping = nullptr;  // whose list to hand over; none for a worker
};

struct alignas(kCacheLine) Worker {
  unsigned index = 0;  // its bit among the sleepers, and its home ready list
  std::atomic<std::uint32_t> wakeUp{0};
  // The queue its waker hands over, written before `wakeUp` is set; null to look for work.
  DispatchQueue* handedOver = nullptr;
  OwedWake owedWake;
};

// A thread outside the pool that runs what it posts (RunPostsHere): the queues its posts
// made ready, in order, until it comes to them or the waker hands them to the pool.
struct HelpingThread {
  OwedWake owedWake;
  std::mutex lock;
  std::deque<DispatchQueue*> ready;  // each holds a reference
  // The timer thread's: its wake-up paid means it is held up, and another thread takes
  // the timers over, setting `replaced` (under the engine's timer lock).
  bool keepsTime = false;
  bool replaced = false;
};

thread_local HelpingThread* currentHelper = nullptr;

void armTimer(int timer, std::uint64_t afterNs) {
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(afterNs / NSEC_PER_SEC);
  due.it_value.tv_nsec = static_cast<long>(afterNs % NSEC_PER_SEC);
  timerfd_settime(timer, 0, &due, nullptr);
}

// Which workers sleep and how many look for work, in one word: a poster claims a sleeper
// and counts it as looking in one step, on one cache line, without a lock.
class Parking {
 public:
  int looking() const { return static_cast<int>(state_.load() >> kLookingShift); }

  bool startLooking(int most) {
    std::uint64_t state = state_.load();
    while (static_cast<int>(state >> kLookingShift) < most) {
      if (state_.compare_exchange_weak(state, state + kOneLooking)) return true;
    }
    return false;
  }
  // Returns whether the caller was the last one looking.
  bool stopLooking() { return (state_.fetch_sub(kOneLooking) >> kLookingShift) == 1; }

  void park(unsigned index) {
    lastParked_.store(index, std::memory_order_relaxed);
    state_.fetch_or(bit(index));
  }
  // False when a poster has claimed the worker already and is about to wake it.
  bool unpark(unsigned index) { return (state_.fetch_and(~bit(index)) & bit(index)) != 0; }

  // Takes a sleeper, counted as looking, when nobody looks: the one that parked last if
  // it still sleeps. It may not have gone to sleep yet, or its core is still awake; a
  // light load keeps waking the same few workers.
  Worker* claimSleeper(std::vector<Worker>& workers) {
    std::uint64_t state = state_.load();
    for (;;) {
      std::uint64_t sleepers = state & kSleepersMask;
      if ((state >> kLookingShift) != 0 || sleepers == 0) return nullptr;
      unsigned index = lastParked_.load(std::memory_order_relaxed);
      if ((sleepers & bit(index)) == 0) index = static_cast<unsigned>(std::countr_zero(sleepers));
      if (state_.compare_exchange_weak(state, (state & ~bit(index)) + kOneLooking))
        return &workers[index];
    }
  }

  static constexpr unsigned kMostWorkers = 32;

 private:
  static constexpr unsigned kLookingShift = 32;
  static constexpr std::uint64_t kOneLooking = std::uint64_t{1} << kLookingShift;
  static constexpr std::uint64_t kSleepersMask = kOneLooking - 1;
  static std::uint64_t bit(unsigned index) { return std::uint64_t{1} << index; }

  std::atomic<std::uint64_t> state_{0};
  std::atomic<unsigned> lastParked_{0};  // a hint only: the bit in `state_` decides
};

thread_local Worker* currentWorker = nullptr;

// A pool of workers that run ready queues, and one timer thread that holds delayed work
// until its deadline and runs the queue it makes ready (a thread of its own takes the
// timers over should that queue hold it up). The engine lives as long as the process.
//
// A post from outside the pool to an idle engine hands its queue to a sleeping worker
// and wakes it: one futex wake, nothing else to look at. Otherwise ready queues wait in
// one of several lists, each under its own lock; a post takes one of them (the posting
// worker's own; for other threads, the next in turn), never a lock that every queue
// shares. `readyCount_` counts the queues in all lists. Idle workers look for work for a
// while before they sleep, counted in `parking_`; a post wakes a sleeper only when nobody
// looks, and the woken worker counts as looking until it runs, so a burst of posts costs
// one wake-up. A worker that takes a queue while others still wait, and was the last one
// looking, wakes one more, so a backlog spreads over the pool.
//
// A worker's own post with nobody looking wakes nobody at first: the worker comes to its
// list when its block ends. It owes a wake-up until it finds nothing ready; a timer per
// worker (see OwedWake) lets the waker thread pay it once it is kOwedWakeAfterNs old, so a
// block that waits for what it posted, or runs long, only delays that work.
//
// No lost wake-ups: a poster makes its queue ready, then reads `parking_`; a worker stops
// looking, parks there, then reads `readyCount_` once more before it sleeps. Either the
// poster sees the worker looking (and the worker then sees the queue), or it finds the
// parked worker and wakes it (or the worker saw the queue before sleeping).
class RealTimeEngine final : public Engine {
 public:
  RealTimeEngine()
      : workers_(std::clamp(std::thread::hardware_concurrency(), 4u, 16u)),
        lists_(workers_.size()) {
    static_assert(16 <= Parking::kMostWorkers);
    for (unsigned i = 0; i < workers_.size(); ++i) {
      Worker& worker = workers_[i];
      worker.index = i;
      watch(worker.owedWake);
      std::thread([this, &worker] { runWorker(worker); }).detach();
    }
    startTimerKeeper();
    std::thread([this] { payOwedWakes(); }).detach();
  }

  // The machine's clock even while a test runs virtual time: real waits need real time.
  std::uint64_t now() const override { return system_detail::machineClockNs(CLOCK_UPTIME_RAW); }

  void post(Ref<DispatchQueue> queue, dispatch_block_t block) override {
    if (!queue->enqueue(std::move(block))) return;
    if (HelpingThread* helping = currentHelper) {
      std::unique_lock guard(helping->lock);
      if (helping->ready.size() < kMostQueuesRunHere) {
        helping->ready.push_back(queue.leakRef());
        guard.unlock();
        oweWake(helping->owedWake);
        return;
      }
    }
    // A worker's post waits in its own list: the sleeper it wakes may take it, but the
    // poster often comes to it first, when its block ends, without waiting for a wake-up.
    // Another thread never runs the queue itself, so it hands it over.
    Worker* sleeper = currentWorker ? nullptr : parking_.claimSleeper(workers_);
    if (sleeper) {
      sleeper->handedOver = queue.leakRef();
      wakeWaiter(sleeper->wakeUp);
      return;
    }
    makeReady(std::move(queue));
    if (parking_.looking() != 0) return;
    if (currentWorker) {
      oweWake(currentWorker->owedWake);
    } else {
      wakeSleeper();
    }
  }

  void postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) override {
    {
      std::lock_guard guard(timerLock_);
      delayed_.emplace(DeadlineKey{deadline, nextSequence_++},
                       Delayed{std::move(queue), std::move(block)});
    }
    // All: a timer thread being replaced may still wait here beside its successor.
    timersChanged_.notify_all();
  }

  // RunPostsHere, on a thread outside the pool.
  bool beginRunningPostsHere() {
    if (currentWorker || currentHelper) return false;
    std::lock_guard guard(helpersLock_);
    if (idleHelpers_.empty()) {
      helpers_.push_back(std::make_unique<HelpingThread>());
      helpers_.back()->owedWake.helping = helpers_.back().get();
      watch(helpers_.back()->owedWake);
      idleHelpers_.push_back(helpers_.back().get());
    }
    currentHelper = idleHelpers_.back();
    idleHelpers_.pop_back();
    return true;
  }

  void endRunningPostsHere() {
    HelpingThread& helping = *currentHelper;
    runWhatItKept(helping);
    currentHelper = nullptr;
    std::lock_guard guard(helpersLock_);
    idleHelpers_.push_back(&helping);  // never freed: the waker may still look at it
  }

 private:
  struct alignas(kCacheLine) ReadyList {
    std::mutex lock;
    DispatchQueue* head = nullptr;  // each holds a reference, taken over by whoever pops it
    DispatchQueue* tail = nullptr;
    std::atomic<int> count{0};
  };
  struct Delayed {
    Ref<DispatchQueue> queue;
    dispatch_block_t block;
  };

  void makeReady(Ref<DispatchQueue> queue) {
    unsigned index =
        currentWorker ? currentWorker->index : nextList_.fetch_add(1, std::memory_order_relaxed);
    ReadyList& list = lists_[index % lists_.size()];
    {
      std::lock_guard guard(list.lock);
      DispatchQueue* ready = queue.leakRef();
      ready->nextReady = nullptr;
      (list.tail ? list.tail->nextReady : list.head) = ready;
      list.tail = ready;
      list.count.fetch_add(1, std::memory_order_relaxed);
    }
    readyCount_.fetch_add(1);
  }

  // Pops a ready queue, from the worker's own list first.
  Ref<DispatchQueue> takeReady(const Worker& self) {
    if (readyCount_.load() == 0) return nullptr;
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      ReadyList& list = lists_[(self.index + i) % lists_.size()];
      if (list.count.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard guard(list.lock);
      DispatchQueue* ready = list.head;
      if (!ready) continue;
      list.head = ready->nextReady;
      if (!list.head) list.tail = nullptr;
      ready->nextReady = nullptr;
      list.count.fetch_sub(1, std::memory_order_relaxed);
      readyCount_.fetch_sub(1);
      return Ref<DispatchQueue>::adopt(ready);
    }
    return nullptr;
  }

  // Wakes one sleeping worker to look for work, unless someone already looks.
  void wakeSleeper() {
    if (Worker* sleeper = parking_.claimSleeper(workers_)) wakeWaiter(sleeper->wakeUp);
  }

  void watch(OwedWake& owedWake) {
    owedWake.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &owedWake;
    epoll_ctl(owedWakes_, EPOLL_CTL_ADD, owedWake.timer, &event);
  }

  // The posting thread will come to the work itself when its block ends, so it wakes
  // nobody now; the timer makes sure a sleeper is woken should it be busy for longer.
  // No debt goes unwatched: the owing thread sets `owed` before it looks at `timerArmed`,
  // and the waker clears `timerArmed` before it looks at `owed`, so one of them arms.
  void oweWake(OwedWake& owedWake) {
    if (owedWake.owed.load(std::memory_order_relaxed)) return;
    owedWake.owedSince.store(now(), std::memory_order_relaxed);
    owedWake.owed.store(true);
    if (!owedWake.timerArmed.exchange(true)) armTimer(owedWake.timer, kOwedWakeAfterNs);
  }
  // Nothing is ready any more: the thread took everything it posted itself.
  static void forgiveOwedWake(OwedWake& owedWake) {
    if (!owedWake.owed.exchange(false, std::memory_order_relaxed)) return;
    std::uint64_t began = owedWake.owedSince.load(std::memory_order_relaxed);
    std::uint64_t gap = std::min(began - owedWake.previousDebtAt, kLongestCountedDebtGapNs);
    owedWake.previousDebtAt = began;
    std::uint64_t& average = owedWake.averageDebtGapNs;
    average = average - average / 8 + gap / 8;
    if (average > kDebtGapThatKeepsTheTimerNs && owedWake.timerArmed.exchange(false))
      armTimer(owedWake.timer, 0);
  }
  // The waker's part once the timer expired: pays the debt owed now if it is old enough,
  // or arms the timer again for when it will be; whether it is to be paid.
  bool owedWakeIsDue(OwedWake& owedWake) {
    owedWake.timerArmed.store(false);
    if (!owedWake.owed.load()) return false;
    std::uint64_t began = owedWake.owedSince.load(std::memory_order_relaxed);
    std::uint64_t current = now();
    std::uint64_t age = current > began ? current - began : 0;
    if (age >= kOwedWakeAfterNs) return owedWake.owed.exchange(false, std::memory_order_relaxed);
    if (!owedWake.timerArmed.exchange(true)) armTimer(owedWake.timer, kOwedWakeAfterNs - age);
    return false;
  }

  void payOwedWakes() {
    pthread_setname_np(pthread_self(), "dispatch-waker");
    for (;;) {
      epoll_event events[Parking::kMostWorkers];
      int count = epoll_wait(owedWakes_, events, static_cast<int>(std::size(events)), -1);
      for (int i = 0; i < count; ++i) {
        auto* owedWake = static_cast<OwedWake*>(events[i].data.ptr);
        std::uint64_t expirations = 0;
        if (read(owedWake->timer, &expirations, sizeof expirations) < 0) continue;
        if (!owedWakeIsDue(*owedWake)) continue;
        if (owedWake->helping) {
          handToThePool(*owedWake->helping);
          if (owedWake->helping->keepsTime) replaceTimerKeeper(*owedWake->helping);
        } else if (readyCount_.load() > 0) {
          wakeSleeper();
        }
      }
    }
  }

  // Runs the queues a helping thread kept, in order, unless the waker has handed them to
  // the pool meanwhile.
  void runWhatItKept(HelpingThread& helping) {
    for (;;) {
      DispatchQueue* next = nullptr;
      {
        std::lock_guard guard(helping.lock);
        if (helping.ready.empty()) break;
        next = helping.ready.front();
        helping.ready.pop_front();
      }
      runHere(Ref<DispatchQueue>::adopt(next));
    }
    forgiveOwedWake(helping.owedWake);
  }

  // A helping thread that did not come to its queues in time: the pool takes them.
  void handToThePool(HelpingThread& helping) {
    std::deque<DispatchQueue*> ready;
    {
      std::lock_guard guard(helping.lock);
      ready.swap(helping.ready);
    }
    if (ready.empty()) return;
    for (DispatchQueue* queue : ready) makeReady(Ref<DispatchQueue>::adopt(queue));
    if (parking_.looking() == 0) wakeSleeper();
  }

  // Runs a queue on a helping thread as a worker would; one still busy after its batch
  // goes to the pool.
  void runHere(Ref<DispatchQueue> queue) {
    if (!runBatch(*queue)) return;
    makeReady(std::move(queue));
    if (parking_.looking() == 0) wakeSleeper();
  }

  // A worker that counted as looking has found a queue to run.
  void foundWork() {
    if (parking_.stopLooking() && readyCount_.load() > 0) wakeSleeper();
  }

  // Looks for work until kLookBeforeSleepNs pass; the caller already counts as looking.
  Ref<DispatchQueue> lookForWork(const Worker& self) {
    std::uint64_t giveUpAt = now() + kLookBeforeSleepNs;
    for (unsigned spins = 0;; ++spins) {
      if (readyCount_.load() > 0) {
        if (Ref<DispatchQueue> queue = takeReady(self)) {
          foundWork();
          return queue;
        }
      }
      if (spins % 64 == 63 && now() >= giveUpAt) break;
      pauseBriefly();
    }
    parking_.stopLooking();
    return takeReady(self);
  }

  // Sleeps until a poster wakes this worker, and returns the queue it was handed, or looks
  // for work when it was handed none. Returns at once, empty, when work came in while it
  // parked.
  Ref<DispatchQueue> sleep(Worker& self) {
    self.wakeUp.store(0, std::memory_order_relaxed);
    parking_.park(self.index);
    if (readyCount_.load() > 0 && parking_.unpark(self.index)) return nullptr;
    // Parked, or claimed by a poster that is about to wake it.
    waitWhileZero(self.wakeUp);
    if (DispatchQueue* handed = std::exchange(self.handedOver, nullptr)) {
      foundWork();
      return Ref<DispatchQueue>::adopt(handed);
    }
    return lookForWork(self);
  }

  void runWorker(Worker& self) {
    pthread_setname_np(pthread_self(), ("dispatch-" + std::to_string(self.index)).c_str());
    currentWorker = &self;
    for (;;) {
      Ref<DispatchQueue> queue = takeReady(self);
      if (!queue) forgiveOwedWake(self.owedWake);
      if (!queue && parking_.startLooking(kMaxLookingWorkers)) queue = lookForWork(self);
      if (!queue) queue = sleep(self);
      if (queue) run(std::move(queue));
    }
  }

  // Runs up to kDrainBatch of the queue's blocks; whether it still has work.
  static bool runBatch(DispatchQueue& queue) {
    RunningOn running(&queue);
    dispatch_block_t block;
    for (int i = 0; i < kDrainBatch; ++i) {
      if (!queue.takeNext(block)) return false;
      block();
      block = nullptr;  // drop what the block holds before taking the next
    }
    return true;
  }

  void run(Ref<DispatchQueue> queue) {
    if (!runBatch(*queue)) return;
    // Still busy: to the back of the line, so other queues get a worker too. This worker
    // takes from the ready lists again at once and needs nobody woken.
    makeReady(std::move(queue));
  }

  // The timer thread runs the queue that a due timer's work makes ready itself, which
  // wakes nobody; what that queue's blocks post in turn goes to the pool. Should the queue
  // hold it up past kOwedWakeAfterNs (a block that waits for a later timer, say), the
  // waker starts another timer thread, and this one ends once it is done.
  void startTimerKeeper() {
    HelpingThread* keeper;
    {
      std::lock_guard guard(helpersLock_);
      if (idleKeepers_.empty()) {
        helpers_.push_back(std::make_unique<HelpingThread>());
        keeper = helpers_.back().get();
        keeper->owedWake.helping = keeper;
        keeper->keepsTime = true;
        watch(keeper->owedWake);
      } else {
        keeper = idleKeepers_.back();
        idleKeepers_.pop_back();
        keeper->replaced = false;
      }
    }
    std::thread([this, keeper] { runTimers(*keeper); }).detach();
  }
  void replaceTimerKeeper(HelpingThread& keeper) {
    {
      std::lock_guard guard(timerLock_);
      keeper.replaced = true;
    }
    // The replaced thread may have come back to wait meanwhile (its wake-up was paid just
    // as it finished): woken, it ends, and cannot take a later notice from its successor.
    timersChanged_.notify_all();
    startTimerKeeper();
  }

  void runTimers(HelpingThread& keeper) {
    pthread_setname_np(pthread_self(), "dispatch-timer");
    std::unique_lock guard(timerLock_);
    while (!keeper.replaced) {
      if (delayed_.empty()) {
        timersChanged_.wait(guard);
        continue;
      }
      std::uint64_t current = now();
      auto first = delayed_.begin();
      if (first->first.deadline > current) {
        timersChanged_.wait_for(guard, std::chrono::nanoseconds(first->first.deadline - current));
        continue;
      }
      Delayed due = std::move(first->second);
      delayed_.erase(first);
      guard.unlock();
      currentHelper = &keeper;  // the queue the due work makes ready waits for this thread
      if (due.queue) {
        post(std::move(due.queue), std::move(due.block));
      } else {
        due.block();
      }
      currentHelper = nullptr;
      due.block = nullptr;  // drop what the block holds before taking the lock again
      runWhatItKept(keeper);
      guard.lock();
    }
    guard.unlock();
    // Still looked at by the waker for as long as it lives: kept for the next timer thread.
    std::lock_guard idle(helpersLock_);
    idleKeepers_.push_back(&keeper);
  }

  std::vector<Worker> workers_;
  std::vector<ReadyList> lists_;
  alignas(kCacheLine) std::atomic<unsigned> nextList_{0};
  alignas(kCacheLine) std::atomic<int> readyCount_{0};
  alignas(kCacheLine) Parking parking_;

  int owedWakes_ = epoll_create1(EPOLL_CLOEXEC);  // every owed wake's timer
  std::mutex helpersLock_;
  std::vector<std::unique_ptr<HelpingThread>> helpers_;
  std::vector<HelpingThread*> idleHelpers_;
  std::vector<HelpingThread*> idleKeepers_;  // of timer threads that were replaced

  alignas(kCacheLine) std::mutex timerLock_;
  std::condition_variable timersChanged_;
  std::map<DeadlineKey, Delayed> delayed_;
  std::uint64_t nextSequence_ = 0;
};

RealTimeEngine& realTimeEngine() {
  static auto* engine = new RealTimeEngine;  // never destroyed: its threads run to the end
  return *engine;
}

std::atomic<Engine*> virtualEngine{nullptr};
thread_local DispatchQueue* runningQueue = nullptr;

}  // namespace

Engine& currentEngine() {
  if (Engine* engine = virtualEngine.load(std::memory_order_acquire)) return *engine;
  return realTimeEngine();
}

Engine* installVirtualEngine(Engine* engine) {
  return virtualEngine.exchange(engine, std::memory_order_acq_rel);
}

// Never touches a virtual engine, which the test's thread may be destroying meanwhile.
RunPostsHere::RunPostsHere()
    : active_(virtualEngine.load(std::memory_order_acquire) == nullptr &&
              realTimeEngine().beginRunningPostsHere()) {}

RunPostsHere::~RunPostsHere() {
  if (active_) realTimeEngine().endRunningPostsHere();
}

DispatchQueue* currentQueue() {
  return runningQueue;
}

RunningOn::RunningOn(DispatchQueue* queue) : previous_(runningQueue) {
  runningQueue = queue;
}
RunningOn::~RunningOn() {
  runningQueue = previous_;
}

}  // namespace dispatch_detail

bool DispatchQueue::enqueue(dispatch_block_t block) {
  std::lock_guard guard(lock_);
  if (count_ == capacity_) {
    // Full: grow, keeping the order from head_ on.
    std::uint32_t grown = std::max<std::uint32_t>(8, capacity_ * 2);
    auto items = std::make_unique<dispatch_block_t[]>(grown);
    for (std::uint32_t i = 0; i < count_; ++i)
      items[i] = std::move(items_[(head_ + i) % capacity_]);
    items_ = std::move(items);
    capacity_ = grown;
    head_ = 0;
  }
  items_[(head_ + count_) % capacity_] = std::move(block);
  ++count_;
  return !std::exchange(scheduled_, true);
}

bool DispatchQueue::takeNext(dispatch_block_t& block) {
  std::lock_guard guard(lock_);
  if (count_ == 0) {
    scheduled_ = false;
    return false;
  }
  block = std::move(items_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return true;
}
