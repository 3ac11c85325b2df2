#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "dispatch/Engine.h"

namespace dispatch_detail {
namespace {

// A pool of worker threads that drain ready queues, and one timer thread that holds
// delayed work until its deadline. The engine lives as long as the process.
class RealTimeEngine final : public Engine {
 public:
  RealTimeEngine() {
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { runWorker(); }).detach();
    std::thread([this] { runTimers(); }).detach();
  }

  // The machine's clock even while a test runs virtual time: real waits need real time.
  std::uint64_t now() const override { return system_detail::machineClockNs(CLOCK_UPTIME_RAW); }

  void post(Ref<DispatchQueue> queue, dispatch_block_t block) override {
    DispatchQueue* target = queue.get();
    target->enqueue(std::move(block));
  }

  void postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) override {
    {
      std::lock_guard guard(timerLock_);
      delayed_.emplace(DeadlineKey{deadline, nextSequence_++}, Delayed{std::move(queue), std::move(block)});
    }
    timersChanged_.notify_one();
  }

  void schedule(Ref<DispatchQueue> queue) {
    {
      std::lock_guard guard(readyLock_);
      ready_.push_back(std::move(queue));
    }
    workAvailable_.notify_one();
  }

 private:
  struct Delayed {
    Ref<DispatchQueue> queue;
    dispatch_block_t block;
  };

  void runWorker() {
    for (;;) {
      Ref<DispatchQueue> queue;
      {
        std::unique_lock guard(readyLock_);
        workAvailable_.wait(guard, [this] { return !ready_.empty(); });
        queue = std::move(ready_.front());
        ready_.pop_front();
      }
      queue->drain();
    }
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

  std::mutex readyLock_;
  std::condition_variable workAvailable_;
  std::deque<Ref<DispatchQueue>> ready_;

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

// A queue drains at most this many items before letting other ready queues run.
constexpr int kDrainBatch = 64;

}  // namespace

Engine& currentEngine() {
  if (Engine* engine = virtualEngine.load(std::memory_order_acquire)) return *engine;
  return realTimeEngine();
}

Engine* installVirtualEngine(Engine* engine) {
  return virtualEngine.exchange(engine, std::memory_order_acq_rel);
}

DispatchQueue* currentQueue() { return runningQueue; }

RunningOn::RunningOn(DispatchQueue* queue) : previous_(runningQueue) { runningQueue = queue; }
RunningOn::~RunningOn() { runningQueue = previous_; }

}  // namespace dispatch_detail

void DispatchQueue::enqueue(dispatch_block_t block) {
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(block));
    wake = !std::exchange(scheduled_, true);
  }
  if (wake) dispatch_detail::realTimeEngine().schedule(Ref<DispatchQueue>::retain(this));
}

void DispatchQueue::drain() {
  dispatch_detail::RunningOn running(this);
  for (int i = 0; i < dispatch_detail::kDrainBatch; ++i) {
    dispatch_block_t block;
    {
      std::lock_guard guard(lock_);
      if (items_.empty()) {
        scheduled_ = false;
        return;
      }
      block = std::move(items_.front());
      items_.pop_front();
    }
    block();
  }
  // Still busy: go to the back of the line so other queues get a worker too.
  dispatch_detail::realTimeEngine().schedule(Ref<DispatchQueue>::retain(this));
}
