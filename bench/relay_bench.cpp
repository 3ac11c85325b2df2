// The relay from the host's input stream to the consumers of the output, against floors
// that make the same framework and dispatch calls with none of the camera's own logic:
// - the fair floor makes every hop a relayed buffer must make (host → framework queue →
//   relay queue → each consumer's queue, and the scheduled output back to the host's
//   queue), with the one clock reading both carry;
// - the three-hop floor, kept for comparison with earlier runs, skips the scheduled output.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "Measurements.h"
#include "PassThroughStream.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "support/MediaSamples.h"

namespace {

constexpr std::size_t kSinkQueueCapacity = 8;
// Enough buffers for a round of 10 to 20 ms, whatever the number of consumers.
constexpr int kBuffersPerConsumerRound = 2'000;
constexpr int kMinBuffersPerRound = 1'000;
constexpr int kLatencyWarmup = 200;
constexpr auto kRealTimeWarmup = std::chrono::milliseconds(300);
constexpr auto kRealTimeRound = std::chrono::seconds(1);
// A host whose queue is full waits a little before it tries again, rather than spinning on
// the stream that the extension is draining.
constexpr auto kFullQueueBackoff = std::chrono::microseconds(20);

enum class Relay { camera, fairFloor, threeHopFloor };

class FloorExtension final : public virtual NSObject,
                             public CMIOExtensionProviderSource,
                             public CMIOExtensionDeviceSource {
 public:
  explicit FloorExtension(bool publishScheduledOutput)
      : publishScheduledOutput_(publishScheduledOutput) {
    provider =
        make<CMIOExtensionProvider>(static_cast<CMIOExtensionProviderSource*>(this), nullptr);
    device = make<CMIOExtensionDevice>("Floor", make<NSUUID>(), std::nullopt,
                                       static_cast<CMIOExtensionDeviceSource*>(this));
    output = make<CMIOExtensionStream>("Floor — Program", make<NSUUID>(),
                                       CMIOExtensionStreamDirectionSource,
                                       CMIOExtensionStreamClockTypeHostTime, outputSource.get());
    input =
        make<CMIOExtensionStream>("Floor — Sink", make<NSUUID>(), CMIOExtensionStreamDirectionSink,
                                  CMIOExtensionStreamClockTypeHostTime, inputSource.get());
    device->addStream(output.get(), nullptr);
    device->addStream(input.get(), nullptr);
    provider->addDevice(device.get(), nullptr);
  }

  // The loop runs from start until stop, looking for a client every 50 ms like the camera.
  void startRelay() {
    dispatch_async(queue, [self = Ref<FloorExtension>::retain(this)] { self->consume(); });
  }
  void stopRelay() { running_.store(false); }

  bool connectClient(CMIOExtensionClient*, Ref<NSError>*) override { return true; }
  void disconnectClient(CMIOExtensionClient*) override {}
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet&, Ref<NSError>*) override {
    return nullptr;
  }
  bool setProviderProperties(CMIOExtensionProviderProperties*, Ref<NSError>*) override {
    return true;
  }
  Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(const CMIOExtensionPropertySet&,
                                                                   Ref<NSError>*) override {
    return nullptr;
  }
  bool setDeviceProperties(CMIOExtensionDeviceProperties*, Ref<NSError>*) override { return true; }

  Ref<PassThroughStream> outputSource = make<PassThroughStream>();
  Ref<PassThroughStream> inputSource = make<PassThroughStream>();
  Ref<CMIOExtensionProvider> provider;
  Ref<CMIOExtensionDevice> device;
  Ref<CMIOExtensionStream> output;
  Ref<CMIOExtensionStream> input;
  dispatch_queue_t queue = dispatch_queue_create(
      "floor.relay", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                             QOS_CLASS_USER_INTERACTIVE, 0));

 private:
  void consume() {
    if (!running_.load()) return;
    CMIOExtensionClientList clients = input->streamingClients();
    if (clients.empty()) {
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC), queue,
                     [self = Ref<FloorExtension>::retain(this)] { self->consume(); });
      return;
    }
    input->consumeSampleBufferFromClient(
        clients[0].get(), [weak = WeakRef<FloorExtension>(this)](
                              Ref<CMSampleBuffer> buffer, std::uint64_t sequence,
                              CMIOExtensionStreamDiscontinuityFlags flags, bool, Ref<NSError>) {
          Ref<FloorExtension> self = weak.get();
          if (!self) return;
          dispatch_async(self->queue, [self, buffer, sequence, flags] {
            if (buffer) self->relay(buffer.get(), sequence, flags);
            self->consume();
          });
        });
  }

  void relay(CMSampleBuffer* buffer, std::uint64_t sequence,
             CMIOExtensionStreamDiscontinuityFlags flags) {
    std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    output->sendSampleBuffer(buffer, flags, nowNs);
    if (!publishScheduledOutput_) return;
    auto scheduled = make<CMIOExtensionScheduledOutput>(sequence, nowNs);
    input->notifyScheduledOutputChanged(scheduled.get());
  }

  const bool publishScheduledOutput_;
  std::atomic<bool> running_{true};
};

// A running extension, the camera or a floor, with the names of its streams.
struct Subject {
  Ref<VelmCameraProviderSource> camera;
  Ref<FloorExtension> floor;
  std::string programID;
  std::string sinkID;

  ~Subject() {
    if (floor) floor->stopRelay();
    cmio_testing::resetService();
  }
};

std::string streamNamed(CMIOClientConnection& client, CMIOExtensionStreamDirection direction) {
  for (const CMIODeviceInfo& device : client.devices()) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction == direction) return stream.streamID;
    }
  }
  return {};
}

void startSubject(Subject& subject, Relay relay) {
  cmio_testing::resetService();
  if (relay == Relay::camera) {
    subject.camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
    CMIOExtensionProvider::startServiceWithProvider(subject.camera->provider.get());
  } else {
    subject.floor = make<FloorExtension>(relay == Relay::fairFloor);
    CMIOExtensionProvider::startServiceWithProvider(subject.floor->provider.get());
    subject.floor->startRelay();
  }
  Ref<CMIOClientConnection> probe =
      CMIOClientConnection::connect({getpid(), std::nullopt}, nullptr);
  subject.programID = streamNamed(*probe, CMIOExtensionStreamDirectionSource);
  subject.sinkID = streamNamed(*probe, CMIOExtensionStreamDirectionSink);
}

// Every consumer's arrivals, counted together, so that the measuring thread is woken once,
// when the last consumer has a buffer, rather than by each consumer in turn: a wake-up on
// a consumer's queue would delay the deliveries behind it, which is the benchmark's cost,
// not the relay's.
class Arrivals {
 public:
  void arrived() {
    if (total_.fetch_add(1) + 1 != wanted_.load()) return;
    std::lock_guard guard(lock_);
    reached_.notify_all();
  }
  void waitForTotal(std::uint64_t count) {
    std::unique_lock guard(lock_);
    wanted_.store(count);
    reached_.wait(guard, [&] { return total_.load() >= count; });
  }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> wanted_{0};
  std::mutex lock_;
  std::condition_variable reached_;
};

// Counts the host's buffers as one consumer receives them; placeholder frames are others.
class Consumer {
 public:
  Consumer(const Subject& subject, CMSampleBuffer* hostFrame, Arrivals& arrivals) {
    connection_ = CMIOClientConnection::connect({getpid(), "bench.consumer"}, nullptr);
    connection_->startStream(
        subject.programID,
        {queue_,
         [this, hostFrame, &arrivals](Ref<CMSampleBuffer> buffer,
                                      CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
           if (buffer.get() != hostFrame) return;
           lastDeliveryNs_.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
           relayed_.fetch_add(1);
           arrivals.arrived();
         },
         nullptr},
        nullptr);
  }
  ~Consumer() {
    connection_->disconnect();
    dispatch_sync(queue_, [] {});
  }

  std::uint64_t relayed() const { return relayed_.load(); }
  // When the newest host buffer arrived.
  std::uint64_t lastDeliveryNs() const { return lastDeliveryNs_.load(); }

 private:
  Ref<CMIOClientConnection> connection_;
  dispatch_queue_t queue_ = dispatch_queue_create("bench.consumer", DISPATCH_QUEUE_SERIAL);
  std::atomic<std::uint64_t> relayed_{0};
  std::atomic<std::uint64_t> lastDeliveryNs_{0};
};

// The consumers in the order they started, so the first is the first the stream serves.
std::vector<std::unique_ptr<Consumer>> startConsumers(const Subject& subject,
                                                      CMSampleBuffer* hostFrame, Arrivals& arrivals,
                                                      std::size_t count) {
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (std::size_t i = 0; i < count; ++i)
    consumers.push_back(std::make_unique<Consumer>(subject, hostFrame, arrivals));
  return consumers;
}

// The host: streams into the input and takes each scheduled output on its own queue.
class Host {
 public:
  explicit Host(const Subject& subject) : sinkID_(subject.sinkID) {
    connection_ = CMIOClientConnection::connect(
        {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
    connection_->startStream(sinkID_, {queue, nullptr, [](std::uint64_t, std::uint64_t) {}},
                             nullptr, kSinkQueueCapacity);
  }
  ~Host() {
    connection_->disconnect();
    dispatch_sync(queue, [] {});
  }

  bool enqueue(CMSampleBuffer* frame) {
    return connection_->enqueueSampleBuffer(sinkID_, frame, 0, nullptr);
  }
  void enqueueWaitingWhileFull(CMSampleBuffer* frame) {
    while (!enqueue(frame)) std::this_thread::sleep_for(kFullQueueBackoff);
  }

  dispatch_queue_t queue = dispatch_queue_create("bench.host", DISPATCH_QUEUE_SERIAL);

 private:
  std::string sinkID_;
  Ref<CMIOClientConnection> connection_;
};

// A frame from a pool, as a host takes them.
Ref<CMSampleBuffer> hostFrame() {
  Ref<CVPixelBufferPool> pool = makePixelBufferPool(1920, 1080);
  return makeSampleBuffer(makePixelBuffer(pool.get()).get());
}

// One relay, its consumers and its host, for one round of a benchmark.
struct Rig {
  Rig(Relay relay, std::size_t consumerCount) {
    startSubject(subject, relay);
    frame = hostFrame();
    consumers = startConsumers(subject, frame.get(), arrivals, consumerCount);
    host = std::make_unique<Host>(subject);
    // The relay is going once one buffer went all the way through: a loop that looks for
    // its first client every 50 ms has found it.
    host->enqueueWaitingWhileFull(frame.get());
    arrivals.waitForTotal(consumers.size());
  }

  // Waits until every consumer has `count` more buffers than when the rig was ready;
  // returns when the last of them arrived. Each consumer gets each buffer once, so the
  // total says when every one of them has it.
  std::uint64_t waitForAll(std::uint64_t count) {
    arrivals.waitForTotal((1 + count) * consumers.size());  // 1: the buffer that readied it
    std::uint64_t lastNs = 0;
    for (auto& consumer : consumers) lastNs = std::max(lastNs, consumer->lastDeliveryNs());
    return lastNs;
  }

  Subject subject;
  Ref<CMSampleBuffer> frame;
  Arrivals arrivals;
  std::vector<std::unique_ptr<Consumer>> consumers;
  std::unique_ptr<Host> host;
};

struct Contender {
  Relay relay;
  const char* name;
};
constexpr Contender kCamera{Relay::camera, "camera"};
constexpr Contender kFairFloor{Relay::fairFloor, "fair_floor"};
constexpr Contender kThreeHopFloor{Relay::threeHopFloor, "three_hop_floor"};

// The contenders take turns, round after round, so that a change in the machine's load
// falls on all of them alike; the three-hop floor runs with one consumer only.
constexpr int kRealTimeRounds = 4;
// A round's threads may land where the machine is slow for the whole round, which moves a
// rate or a tail more than anything the relays do: rates and latencies come from many
// short rounds, and each figure is that of the median round.
constexpr int kShortRounds = 21;
constexpr int kLatencySamplesPerRound = 1000;
std::vector<Contender> contenders(std::size_t consumerCount) {
  if (consumerCount == 1) return {kCamera, kFairFloor, kThreeHopFloor};
  return {kCamera, kFairFloor};
}

std::string counter(const Contender& contender, const char* name) {
  return std::string(contender.name) + "_" + name;
}

// Buffers per second, every consumer receiving each one, with a host that always has the
// next buffer ready.
void relayRate(benchmark::State& state) {
  const auto consumerCount = static_cast<std::size_t>(state.range(0));
  const int buffersPerRound =
      std::max(kMinBuffersPerRound, kBuffersPerConsumerRound / static_cast<int>(consumerCount));
  std::vector<Contender> racing = contenders(consumerCount);
  std::vector<std::vector<double>> buffersPerSecond(racing.size());  // per round
  std::vector<std::uint64_t> allocations(racing.size());
  for (auto _ : state) {
    for (int round = 0; round < kShortRounds; ++round) {
      for (std::size_t r = 0; r < racing.size(); ++r) {
        Rig rig(racing[r].relay, consumerCount);
        std::uint64_t allocationsBefore = allocationCount();
        std::uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        for (int sent = 0; sent < buffersPerRound; ++sent)
          rig.host->enqueueWaitingWhileFull(rig.frame.get());
        std::uint64_t end = rig.waitForAll(static_cast<std::uint64_t>(buffersPerRound));
        allocations[r] += allocationCount() - allocationsBefore;
        buffersPerSecond[r].push_back(buffersPerRound / (static_cast<double>(end - start) / 1e9));
      }
    }
    state.SetIterationTime(buffersPerRound / percentile(buffersPerSecond.front(), 0.5));
  }
  const double buffers =
      static_cast<double>(buffersPerRound) * kShortRounds * static_cast<double>(state.iterations());
  for (std::size_t r = 0; r < racing.size(); ++r) {
    state.counters[counter(racing[r], "buffers_per_s")] = percentile(buffersPerSecond[r], 0.5);
    // The whole process's, host and consumers included.
    state.counters[counter(racing[r], "allocations_per_buffer")] =
        static_cast<double>(allocations[r]) / buffers;
  }
}

// Host enqueue to delivery, one buffer in flight at a time: p50 and p99 of the time until
// every consumer has it, and p99 for the first and the last consumer on their own, each
// that of the median round.
void relayLatency(benchmark::State& state) {
  const auto consumerCount = static_cast<std::size_t>(state.range(0));
  std::vector<Contender> racing = contenders(consumerCount);
  struct Latencies {
    std::vector<double> allUs, firstUs, lastUs;
  };
  // Per contender, per round.
  std::vector<std::vector<Latencies>> latencies(racing.size());
  auto ofMedianRound = [&](std::size_t r, std::vector<double> Latencies::*samples,
                           double fraction) {
    std::vector<double> perRound;
    for (const Latencies& round : latencies[r])
      perRound.push_back(percentile(round.*samples, fraction));
    return percentile(perRound, 0.5);
  };
  for (auto _ : state) {
    for (int round = 0; round < kShortRounds; ++round) {
      for (std::size_t r = 0; r < racing.size(); ++r) {
        Rig rig(racing[r].relay, consumerCount);
        Latencies& into = latencies[r].emplace_back();
        for (int i = 0; i < kLatencyWarmup + kLatencySamplesPerRound; ++i) {
          std::uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
          rig.host->enqueueWaitingWhileFull(rig.frame.get());
          rig.waitForAll(static_cast<std::uint64_t>(i + 1));
          std::uint64_t allNs = 0;
          for (std::size_t c = 0; c < rig.consumers.size(); ++c) {
            std::uint64_t deliveredNs = rig.consumers[c]->lastDeliveryNs() - start;
            allNs = std::max(allNs, deliveredNs);
            if (i < kLatencyWarmup) continue;
            if (c == 0) into.firstUs.push_back(static_cast<double>(deliveredNs) / 1e3);
            if (c + 1 == rig.consumers.size())
              into.lastUs.push_back(static_cast<double>(deliveredNs) / 1e3);
          }
          if (i >= kLatencyWarmup) into.allUs.push_back(static_cast<double>(allNs) / 1e3);
        }
      }
    }
    state.SetIterationTime(ofMedianRound(0, &Latencies::allUs, 0.50) / 1e6);
  }
  for (std::size_t r = 0; r < racing.size(); ++r) {
    state.counters[counter(racing[r], "p50_us")] = ofMedianRound(r, &Latencies::allUs, 0.50);
    state.counters[counter(racing[r], "p99_us")] = ofMedianRound(r, &Latencies::allUs, 0.99);
    state.counters[counter(racing[r], "first_consumer_p99_us")] =
        ofMedianRound(r, &Latencies::firstUs, 0.99);
    state.counters[counter(racing[r], "last_consumer_p99_us")] =
        ofMedianRound(r, &Latencies::lastUs, 0.99);
  }
}

double processCpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The whole process's CPU time and context switches per relayed frame, with a host that
// sends at a steady rate from a timer on its own queue and one consumer, in real time.
void relayCpu(benchmark::State& state) {
  const auto framesPerSecond = static_cast<std::uint64_t>(state.range(0));
  const std::vector<Contender> racing{kCamera, kFairFloor};
  std::vector<double> cpuSeconds(racing.size());
  std::vector<double> switches(racing.size());
  std::vector<double> frames(racing.size());
  for (auto _ : state) {
    for (int round = 0; round < kRealTimeRounds; ++round) {
      for (std::size_t r = 0; r < racing.size(); ++r) {
        Rig rig(racing[r].relay, 1);
        Host& host = *rig.host;
        CMSampleBuffer* frame = rig.frame.get();
        dispatch_source_t feed =
            dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, host.queue);
        dispatch_source_set_timer(feed, DISPATCH_TIME_NOW, NSEC_PER_SEC / framesPerSecond, 0);
        dispatch_source_set_event_handler(feed, [&host, frame] { host.enqueue(frame); });
        dispatch_resume(feed);
        std::this_thread::sleep_for(kRealTimeWarmup);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        std::uint64_t framesBefore = rig.consumers.front()->relayed();
        std::this_thread::sleep_for(kRealTimeRound);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        frames[r] += static_cast<double>(rig.consumers.front()->relayed() - framesBefore);
        cpuSeconds[r] += processCpuSeconds(after) - processCpuSeconds(before);
        switches[r] += static_cast<double>((after.ru_nvcsw + after.ru_nivcsw) -
                                           (before.ru_nvcsw + before.ru_nivcsw));
        dispatch_source_cancel(feed);
        dispatch_sync(host.queue, [] {});
      }
    }
  }
  for (std::size_t r = 0; r < racing.size(); ++r) {
    state.counters[counter(racing[r], "frames")] = frames[r];
    state.counters[counter(racing[r], "cpu_us_per_frame")] = cpuSeconds[r] * 1e6 / frames[r];
    state.counters[counter(racing[r], "context_switches_per_frame")] = switches[r] / frames[r];
  }
}

// One run of all rounds, with 1, 4 and 16 consumers.
void everyConsumerCount(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("consumers")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(1);
}
BENCHMARK(relayRate)->Name("relay_rate")->Apply(everyConsumerCount)->Unit(benchmark::kMillisecond);
BENCHMARK(relayLatency)
    ->Name("relay_latency")
    ->Apply(everyConsumerCount)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(relayCpu)
    ->Name("relay_cpu")
    ->ArgName("fps")
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
