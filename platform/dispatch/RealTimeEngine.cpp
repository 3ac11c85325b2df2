#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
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

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Apart on cache lines: what one thread writes often should not slow down another.
constexpr std::size_t kCacheLine = 64;

struct alignas(kCacheLine) Worker {
  unsigned home = 0;  // the ready list it looks at first, and where its posts go
  std::mutex lock;
  std::condition_variable woken;
  bool wakeUp = false;
};

thread_local Worker* currentWorker = nullptr;

// A pool of workers that run ready queues, and one timer thread that holds delayed work
// until its deadline. The engine lives as long as the process.
//
// Ready queues wait in one of several lists, each under its own lock; a post takes one
// of them (the posting worker's own; for other threads, the next in turn), never a lock
// that every queue shares. `readyCount_` counts the queues in all lists. Idle workers
// look for work for a while before they sleep, counted in `looking_`; a post wakes a
// sleeper only when nobody looks, and the woken worker counts as looking from then on,
// so a burst of posts costs one wake-up. A worker that takes a queue while others still
// wait, and was the last one looking, wakes one more, so a backlog spreads over the pool.
//
// No lost wake-ups: a poster makes its queue ready, then reads `looking_`; a worker stops
// looking, registers as a sleeper, then reads `readyCount_` once more before it sleeps.
// Either the poster sees the worker looking (and the worker then sees the queue), or it
// finds the registered sleeper and wakes it (or the worker saw the queue before sleeping).
class RealTimeEngine final : public Engine {
 public:
  RealTimeEngine()
      : workers_(std::clamp(std::thread::hardware_concurrency(), 4u, 16u)),
        lists_(workers_.size()) {
    sleepers_.reserve(workers_.size());
    for (unsigned i = 0; i < workers_.size(); ++i) {
      Worker& worker = workers_[i];
      worker.home = i;
      std::thread([this, &worker] { runWorker(worker); }).detach();
    }
    std::thread([this] { runTimers(); }).detach();
  }

  // The machine's clock even while a test runs virtual time: real waits need real time.
  std::uint64_t now() const override { return system_detail::machineClockNs(CLOCK_UPTIME_RAW); }

  void post(Ref<DispatchQueue> queue, dispatch_block_t block) override {
    if (queue->enqueue(std::move(block))) makeReady(std::move(queue), true);
  }

  void postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) override {
    {
      std::lock_guard guard(timerLock_);
      delayed_.emplace(DeadlineKey{deadline, nextSequence_++},
                       Delayed{std::move(queue), std::move(block)});
    }
    timersChanged_.notify_one();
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

  // `wake`: wake a sleeper when nobody looks. A worker putting back the queue it ran
  // takes from the ready lists again at once and needs nobody woken.
  void makeReady(Ref<DispatchQueue> queue, bool wake) {
    unsigned index =
        currentWorker ? currentWorker->home : nextList_.fetch_add(1, std::memory_order_relaxed);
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
    if (wake && looking_.load() == 0) wakeSleeper();
  }

  // Pops a ready queue, from the worker's own list first.
  Ref<DispatchQueue> takeReady(const Worker& self) {
    if (readyCount_.load() == 0) return nullptr;
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      ReadyList& list = lists_[(self.home + i) % lists_.size()];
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

  // Wakes one sleeping worker, counted as looking, unless someone already looks.
  void wakeSleeper() {
    for (;;) {
      int nobody = 0;
      if (!looking_.compare_exchange_strong(nobody, 1)) return;
      if (Worker* sleeper = takeSleeper()) {
        {
          std::lock_guard guard(sleeper->lock);
          sleeper->wakeUp = true;
        }
        sleeper->woken.notify_one();
        return;
      }
      // Every worker is busy, and each looks at the ready lists before it sleeps. A poster
      // that saw this claim left its queue to us, though: if a worker went to sleep in the
      // meantime, try again.
      looking_.fetch_sub(1);
      if (readyCount_.load() == 0) return;
      std::lock_guard guard(sleepersLock_);
      if (sleepers_.empty()) return;
    }
  }

  Worker* takeSleeper() {
    std::lock_guard guard(sleepersLock_);
    if (sleepers_.empty()) return nullptr;
    Worker* sleeper = sleepers_.back();
    sleepers_.pop_back();
    return sleeper;
  }

  // Looks for work until kLookBeforeSleepNs pass; the caller already counts in `looking_`.
  Ref<DispatchQueue> lookForWork(const Worker& self) {
    std::uint64_t giveUpAt = now() + kLookBeforeSleepNs;
    for (unsigned spins = 0;; ++spins) {
      if (readyCount_.load() > 0) {
        if (Ref<DispatchQueue> queue = takeReady(self)) {
          bool lastLooking = looking_.fetch_sub(1) == 1;
          if (lastLooking && readyCount_.load() > 0) wakeSleeper();
          return queue;
        }
      }
      if (spins % 64 == 63 && now() >= giveUpAt) break;
      pauseBriefly();
    }
    looking_.fetch_sub(1);
    return takeReady(self);
  }

  // Sleeps until a poster wakes this worker, which then counts as looking; returns at
  // once, not counted, when work came in while it registered.
  bool sleep(Worker& self) {
    {
      std::lock_guard guard(sleepersLock_);
      sleepers_.push_back(&self);
    }
    if (readyCount_.load() > 0) {
      std::lock_guard guard(sleepersLock_);
      auto registered = std::find(sleepers_.begin(), sleepers_.end(), &self);
      if (registered != sleepers_.end()) {
        sleepers_.erase(registered);
        return false;
      }
      // A poster has taken this worker off the list and is about to wake it.
    }
    std::unique_lock guard(self.lock);
    self.woken.wait(guard, [&] { return self.wakeUp; });
    self.wakeUp = false;
    return true;
  }

  bool startLooking() {
    int current = looking_.load();
    while (current < kMaxLookingWorkers) {
      if (looking_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }

  void runWorker(Worker& self) {
    currentWorker = &self;
    for (;;) {
      Ref<DispatchQueue> queue = takeReady(self);
      if (!queue && startLooking()) queue = lookForWork(self);
      if (!queue) {
        if (sleep(self)) queue = lookForWork(self);
        if (!queue) continue;
      }
      run(std::move(queue));
    }
  }

  void run(Ref<DispatchQueue> queue) {
    {
      RunningOn running(queue.get());
      dispatch_block_t block;
      for (int i = 0; i < kDrainBatch; ++i) {
        if (!queue->takeNext(block)) return;
        block();
        block = nullptr;  // drop what the block holds before taking the next
      }
    }
    // Still busy: to the back of the line, so other queues get a worker too.
    makeReady(std::move(queue), false);
  }

  void runTimers() {
    std::unique_lock guard(timerLock_);
    for (;;) {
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
      if (due.queue) {
        post(std::move(due.queue), std::move(due.block));
      } else {
        due.block();
      }
      due.block = nullptr;  // drop what the block holds before taking the lock again
      guard.lock();
    }
  }

  std::vector<Worker> workers_;
  std::vector<ReadyList> lists_;
  alignas(kCacheLine) std::atomic<unsigned> nextList_{0};
  alignas(kCacheLine) std::atomic<int> readyCount_{0};
  alignas(kCacheLine) std::atomic<int> looking_{0};
  alignas(kCacheLine) std::mutex sleepersLock_;
  std::vector<Worker*> sleepers_;

  std::mutex timerLock_;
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
  if (count_ == items_.size()) {
    // Full: grow, keeping the order from head_ on.
    std::vector<dispatch_block_t> grown(std::max<std::size_t>(8, items_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i)
      grown[i] = std::move(items_[(head_ + i) % items_.size()]);
    items_.swap(grown);
    head_ = 0;
  }
  items_[(head_ + count_) % items_.size()] = std::move(block);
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
  head_ = (head_ + 1) % items_.size();
  --count_;
  return true;
}
