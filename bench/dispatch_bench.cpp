// The real-time dispatch engine against its floor: one hand-off between two threads
// through a bare mutex and condition variable.
// - hop: the time from a post to an idle serial queue until its block starts on a worker,
//   the engine's workers all asleep, against the time a notified thread takes to wake;
// - burst: the time per item of many posts in a row to one serial queue, until the last ran.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Measurements.h"
#include "dispatch/dispatch.h"

namespace {

constexpr int kHopSamples = 3'000;
constexpr int kHopWarmup = 200;
constexpr int kBurstItems = 10'000;
// Between two hops, longer than any worker looks for work before sleeping: each hop then
// wakes a sleeping thread, as a post to an idle queue does.
constexpr auto kHopGap = std::chrono::microseconds(300);

std::uint64_t nowNs() {
  return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
}

// One value passed between threads and waited for, as bare as it gets.
class Mailbox {
 public:
  void put(std::uint64_t value) {
    {
      std::lock_guard guard(lock_);
      value_ = value;
      full_ = true;
    }
    changed_.notify_one();
  }
  std::uint64_t take() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return full_; });
    full_ = false;
    return value_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t value_ = 0;
  bool full_ = false;
};

// Hops to a thread that waits on a condition variable (the floor) and posts to an idle
// serial queue, taking turns so that the machine's load falls on both alike.
void hop(benchmark::State& state) {
  Mailbox request;
  Mailbox reply;
  std::thread receiver([&] {
    for (;;) {
      std::uint64_t sentNs = request.take();
      if (sentNs == 0) return;
      reply.put(nowNs() - sentNs);
    }
  });
  dispatch_queue_t queue = dispatch_queue_create("bench.hop", DISPATCH_QUEUE_SERIAL);
  std::vector<double> condvarUs;
  std::vector<double> engineUs;
  for (auto _ : state) {
    for (int i = 0; i < kHopWarmup + kHopSamples; ++i) {
      std::this_thread::sleep_for(kHopGap);
      request.put(nowNs());
      double condvarHopUs = static_cast<double>(reply.take()) / 1e3;
      std::this_thread::sleep_for(kHopGap);
      std::uint64_t sentNs = nowNs();
      dispatch_async(queue, [&reply, sentNs] { reply.put(nowNs() - sentNs); });
      double engineHopUs = static_cast<double>(reply.take()) / 1e3;
      if (i < kHopWarmup) continue;
      condvarUs.push_back(condvarHopUs);
      engineUs.push_back(engineHopUs);
    }
    state.SetIterationTime(percentile(engineUs, 0.5) / 1e6);
  }
  request.put(0);
  receiver.join();
  state.counters["condvar_floor_p50_us"] = percentile(condvarUs, 0.50);
  state.counters["condvar_floor_p99_us"] = percentile(condvarUs, 0.99);
  state.counters["engine_p50_us"] = percentile(engineUs, 0.50);
  state.counters["engine_p99_us"] = percentile(engineUs, 0.99);
}
BENCHMARK(hop)->Name("dispatch_hop")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// Many posts in a row to one serial queue: from the first post until the last item ran.
void burstEngine(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.burst", DISPATCH_QUEUE_SERIAL);
  Mailbox done;
  std::uint64_t totalNs = 0;
  std::uint64_t totalItems = 0;
  for (auto _ : state) {
    std::uint64_t startNs = nowNs();
    for (int i = 1; i < kBurstItems; ++i) dispatch_async(queue, [] {});
    dispatch_async(queue, [&done] { done.put(nowNs()); });
    std::uint64_t endNs = done.take();
    totalNs += endNs - startNs;
    totalItems += kBurstItems;
    state.SetIterationTime(static_cast<double>(endNs - startNs) / 1e9);
  }
  state.counters["us_per_item"] =
      static_cast<double>(totalNs) / 1e3 / static_cast<double>(totalItems);
}
BENCHMARK(burstEngine)
    ->Name("dispatch_burst/engine")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
