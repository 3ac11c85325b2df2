// The relay from the host's input stream to a consumer of the output, against a floor
// that makes the same hops (host queue → framework queue → relay queue → consumer queue)
// on the same framework and dispatch calls, with none of the camera's own logic.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "support/MediaSamples.h"

namespace {

constexpr std::size_t kSinkQueueCapacity = 8;
constexpr int kBuffersPerRun = 20'000;
constexpr int kLatencySamples = 3'000;
constexpr int kLatencyWarmup = 200;
// A host whose queue is full waits a little before it tries again, rather than spinning on
// the stream that the extension is draining.
constexpr auto kFullQueueBackoff = std::chrono::microseconds(20);

// The floor's extension: a stream pair whose sources accept everything, and a loop that
// takes each buffer from the first streaming client and sends it on, nothing more.
class PassThroughStream final : public virtual NSObject, public CMIOExtensionStreamSource {
 public:
  std::vector<Ref<CMIOExtensionStreamFormat>> formats() override { return {}; }
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(const CMIOExtensionPropertySet&,
                                                                   Ref<NSError>*) override {
    return make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  }
  bool setStreamProperties(CMIOExtensionStreamProperties*, Ref<NSError>*) override { return true; }
  bool authorizedToStartStreamForClient(CMIOExtensionClient*) override { return true; }
  bool startStream(Ref<NSError>*) override { return true; }
  bool stopStream(Ref<NSError>*) override { return true; }
};

class FloorExtension final : public virtual NSObject,
                             public CMIOExtensionProviderSource,
                             public CMIOExtensionDeviceSource {
 public:
  FloorExtension() {
    provider = make<CMIOExtensionProvider>(static_cast<CMIOExtensionProviderSource*>(this), nullptr);
    device = make<CMIOExtensionDevice>("Floor", make<NSUUID>(), std::nullopt,
                                       static_cast<CMIOExtensionDeviceSource*>(this));
    output = make<CMIOExtensionStream>("Floor — Program", make<NSUUID>(), CMIOExtensionStreamDirectionSource,
                                       CMIOExtensionStreamClockTypeHostTime, outputSource.get());
    input = make<CMIOExtensionStream>("Floor — Sink", make<NSUUID>(), CMIOExtensionStreamDirectionSink,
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
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(const CMIOExtensionPropertySet&,
                                                                       Ref<NSError>*) override {
    return nullptr;
  }
  bool setProviderProperties(CMIOExtensionProviderProperties*, Ref<NSError>*) override { return true; }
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
      "floor.relay", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));

 private:
  void consume() {
    if (!running_.load()) return;
    std::vector<Ref<CMIOExtensionClient>> clients = input->streamingClients();
    if (clients.empty()) {
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC), queue,
                     [self = Ref<FloorExtension>::retain(this)] { self->consume(); });
      return;
    }
    input->consumeSampleBufferFromClient(
        clients[0].get(), [weak = WeakRef<FloorExtension>(this)](Ref<CMSampleBuffer> buffer, std::uint64_t,
                                                                 CMIOExtensionStreamDiscontinuityFlags flags, bool,
                                                                 Ref<NSError>) {
          Ref<FloorExtension> self = weak.get();
          if (!self) return;
          dispatch_async(self->queue, [self, buffer, flags] {
            if (buffer) self->output->sendSampleBuffer(buffer.get(), flags, clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
            self->consume();
          });
        });
  }

  std::atomic<bool> running_{true};
};

// A running extension, either the camera or the floor, with the names of its streams.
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

void startSubject(Subject& subject, bool camera) {
  cmio_testing::resetService();
  if (camera) {
    subject.camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
    CMIOExtensionProvider::startServiceWithProvider(subject.camera->provider.get());
  } else {
    subject.floor = make<FloorExtension>();
    CMIOExtensionProvider::startServiceWithProvider(subject.floor->provider.get());
    subject.floor->startRelay();
  }
  Ref<CMIOClientConnection> probe = CMIOClientConnection::connect({getpid(), std::nullopt}, nullptr);
  subject.programID = streamNamed(*probe, CMIOExtensionStreamDirectionSource);
  subject.sinkID = streamNamed(*probe, CMIOExtensionStreamDirectionSink);
}

// Counts the host's buffers as the consumer receives them; placeholder frames are others.
struct Consumer {
  explicit Consumer(const Subject& subject, CMSampleBuffer* hostFrame) {
    connection = CMIOClientConnection::connect({getpid(), "bench.consumer"}, nullptr);
    connection->startStream(subject.programID,
                            {queue,
                             [this, hostFrame](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags,
                                               std::uint64_t) {
                               if (buffer.get() != hostFrame) return;
                               std::uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
                               std::lock_guard guard(lock);
                               ++relayed;
                               lastDeliveryNs = now;
                               arrived.notify_all();
                             },
                             nullptr},
                            nullptr);
  }
  ~Consumer() {
    connection->disconnect();
    dispatch_sync(queue, [] {});
  }

  void waitFor(std::uint64_t count) {
    std::unique_lock guard(lock);
    arrived.wait(guard, [&] { return relayed >= count; });
  }

  Ref<CMIOClientConnection> connection;
  dispatch_queue_t queue = dispatch_queue_create("bench.consumer", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::condition_variable arrived;
  std::uint64_t relayed = 0;
  std::uint64_t lastDeliveryNs = 0;
};

Ref<CMIOClientConnection> connectHost(const Subject& subject) {
  Ref<CMIOClientConnection> host =
      CMIOClientConnection::connect({getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
  dispatch_queue_t hostQueue = dispatch_queue_create("bench.host", DISPATCH_QUEUE_SERIAL);
  host->startStream(subject.sinkID, {hostQueue, nullptr, [](std::uint64_t, std::uint64_t) {}}, nullptr,
                    kSinkQueueCapacity);
  return host;
}

// Buffers per second with a host that always has the next buffer ready.
void relayRate(benchmark::State& state, bool camera) {
  Subject subject;
  startSubject(subject, camera);
  Ref<CVPixelBufferPool> pool = makePixelBufferPool(1920, 1080);
  Ref<CMSampleBuffer> frame = makeSampleBuffer(makePixelBuffer(pool.get()).get());
  Consumer consumer(subject, frame.get());
  Ref<CMIOClientConnection> host = connectHost(subject);
  double totalSeconds = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t target = consumer.relayed + kBuffersPerRun;
    std::uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    for (int sent = 0; sent < kBuffersPerRun;) {
      if (host->enqueueSampleBuffer(subject.sinkID, frame.get(), 0, nullptr)) {
        ++sent;
      } else {
        std::this_thread::sleep_for(kFullQueueBackoff);
      }
    }
    consumer.waitFor(target);
    std::uint64_t end = consumer.lastDeliveryNs;
    totalSeconds += static_cast<double>(end - start) / 1e9;
    total += kBuffersPerRun;
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
  }
  state.counters["buffers_per_s"] = static_cast<double>(total) / totalSeconds;
  host->disconnect();
}

// Host enqueue to consumer delivery, one buffer in flight at a time.
void relayLatency(benchmark::State& state, bool camera) {
  Subject subject;
  startSubject(subject, camera);
  Ref<CVPixelBufferPool> pool = makePixelBufferPool(1920, 1080);
  Ref<CMSampleBuffer> frame = makeSampleBuffer(makePixelBuffer(pool.get()).get());
  Consumer consumer(subject, frame.get());
  Ref<CMIOClientConnection> host = connectHost(subject);
  std::vector<double> latenciesUs;
  for (auto _ : state) {
    latenciesUs.clear();
    for (int i = 0; i < kLatencyWarmup + kLatencySamples; ++i) {
      std::uint64_t target = consumer.relayed + 1;
      std::uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
      while (!host->enqueueSampleBuffer(subject.sinkID, frame.get(), 0, nullptr)) {
        std::this_thread::sleep_for(kFullQueueBackoff);
      }
      consumer.waitFor(target);
      if (i >= kLatencyWarmup) latenciesUs.push_back(static_cast<double>(consumer.lastDeliveryNs - start) / 1e3);
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    state.SetIterationTime(latenciesUs[latenciesUs.size() / 2] / 1e6);
  }
  auto at = [&](double fraction) {
    return latenciesUs[std::min(latenciesUs.size() - 1, static_cast<std::size_t>(fraction * latenciesUs.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  host->disconnect();
}

BENCHMARK_CAPTURE(relayRate, camera, true)->Name("relay_rate/camera")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(relayRate, floor, false)->Name("relay_rate/floor")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(relayLatency, camera, true)->Name("relay_latency/camera")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(relayLatency, floor, false)->Name("relay_latency/floor")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
