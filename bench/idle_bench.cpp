// What the extension costs while one consumer watches and the host sends nothing: the
// placeholder at 30 frames a second, in real time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "VelmCameraProviderSource.h"

namespace {

// RUSAGE_SELF covers all threads of this process, so the figure includes the consumer's side as
// well as the camera's.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // For example, 2 s and 500,000 µs give 2.5.
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void idleServing(benchmark::State& state) {
  const auto duration = std::chrono::seconds(state.range(0));
  cmio_testing::resetService();
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
  Ref<CMIOClientConnection> consumer = CMIOClientConnection::connect({getpid(), "bench.consumer"}, nullptr);
  std::string programID;
  // If several streams have the source direction, the last one found is watched.
  for (const CMIODeviceInfo& device : consumer->devices()) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction == CMIOExtensionStreamDirectionSource) programID = stream.streamID;
    }
  }
  dispatch_queue_t queue = dispatch_queue_create("bench.consumer", DISPATCH_QUEUE_SERIAL);
  // Atomic because the callback adds to it on the queue while this thread reads it.
  std::atomic<std::uint64_t> frames{0};
  consumer->startStream(programID,
                        {queue, [&frames](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags,
                                          std::uint64_t) { frames.fetch_add(1); },
                         nullptr},
                        nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the picture is drawn once, before measuring
  for (auto _ : state) {
    // Both figures are differences, which leaves out the start-up and the frames that came before.
    std::uint64_t framesBefore = frames.load();
    double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(duration);
    state.counters["cpu_ms"] = (processCpuSeconds() - cpuBefore) * 1e3;
    state.counters["frames"] = static_cast<double>(frames.load() - framesBefore);
  }
  consumer->disconnect();
  // The queue is serial, so this returns only once the blocks queued before it have run; they
  // refer to the local `frames`.
  dispatch_sync(queue, [] {});
  cmio_testing::resetService();
}
// The argument is the measured time in seconds. The counters are assigned, not summed, so with
// more iterations only the last one's figures would remain.
BENCHMARK(idleServing)->Name("idle_serving_one_consumer")->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
