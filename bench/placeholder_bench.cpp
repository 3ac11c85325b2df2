// The placeholder picture and the placeholder feed's tick.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "AllocationCounter.h"
#include "CoreMedia/CoreMedia.h"
#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "Measurements.h"
#include "PassThroughStream.h"
#include "PlaceholderFrame.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "support/MediaSamples.h"

namespace {

constexpr std::int64_t kWidth = 1920;
constexpr std::int64_t kHeight = 1080;

// Drawing a 1920 × 1080 picture, which happens once per size.
void placeholderDraw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PlaceholderFrame::pixelBuffer(16, 16);  // another size, so the next request draws
    state.ResumeTiming();
    benchmark::DoNotOptimize(PlaceholderFrame::pixelBuffer(kWidth, kHeight));
  }
}
BENCHMARK(placeholderDraw)->Name("placeholder/first_draw")->Unit(benchmark::kMillisecond)->Iterations(10);

// A request for the cached size: two size checks and one reference, no allocation.
void placeholderCacheHit(benchmark::State& state) {
  PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  std::uint64_t before = allocationCount();
  std::uint64_t hits = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlaceholderFrame::pixelBuffer(kWidth, kHeight));
    ++hits;
  }
  state.counters["allocations_per_hit"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(hits);
}
BENCHMARK(placeholderCacheHit)->Name("placeholder/cache_hit");

// The old floor of a stale tick, kept for comparison with earlier runs: one format
// description and one sample buffer for the cached picture, and nothing else.
void wrapOnlyFloorStep(CVPixelBuffer* picture) {
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockMakeHostTimeFromSystemUnits(1), kCMTimeInvalid};
  CMVideoFormatDescriptionRef description = nullptr;
  CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture, &description);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, picture, description, &timing, &sample);
  benchmark::DoNotOptimize(sample);
  CFRelease(sample);
  CFRelease(description);
}

// The fair floor of a stale tick: what any sender of the cached picture must do each tick:
// one clock reading, one format description, one sample buffer, and one send on an output
// stream that no client streams from.
void fairFloorStep(CVPixelBuffer* picture, CMIOExtensionStream& stream) {
  std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockMakeHostTimeFromSystemUnits(nowNs), kCMTimeInvalid};
  Ref<CMSampleBuffer> sample = makeSampleBuffer(picture, timing);
  stream.sendSampleBuffer(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, nowNs);
}

// Nanoseconds per step, over `count` steps in a row on `queue`, as the timer runs a tick.
template <typename Step>
double nanosecondsPerStep(dispatch_queue_t queue, int count, const Step& step) {
  double elapsedNs = 0;
  dispatch_sync(queue, [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) step();
    elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  });
  return elapsedNs / count;
}

constexpr int kTickRounds = 31;
constexpr int kTicksPerRound = 50'000;

// One tick of the placeholder feed with the picture cached and no consumer to deliver to,
// which sends a frame because no host frame came, beside its floors. They take turns, a
// few milliseconds each, so that a slow spell of the machine falls on all of them alike;
// each reports its median round.
void staleTick(benchmark::State& state) {
  cmio_testing::resetService();
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  VelmCameraDeviceSource& device = *camera->deviceSource;
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  Ref<PassThroughStream> source = make<PassThroughStream>();
  auto floorStream = make<CMIOExtensionStream>("Floor — Program", make<NSUUID>(),
                                               CMIOExtensionStreamDirectionSource,
                                               CMIOExtensionStreamClockTypeHostTime, source.get());
  dispatch_queue_t floorQueue = dispatch_queue_create("bench.tick_floor", DISPATCH_QUEUE_SERIAL);
  std::vector<double> tickNs;
  std::vector<double> fairFloorNs;
  std::vector<double> wrapOnlyFloorNs;
  for (auto _ : state) {
    for (int round = 0; round < kTickRounds; ++round) {
      tickNs.push_back(nanosecondsPerStep(device.queue, kTicksPerRound, [&] { device.placeholderTickLocked(); }));
      fairFloorNs.push_back(
          nanosecondsPerStep(floorQueue, kTicksPerRound, [&] { fairFloorStep(picture.get(), *floorStream); }));
      wrapOnlyFloorNs.push_back(
          nanosecondsPerStep(floorQueue, kTicksPerRound, [&] { wrapOnlyFloorStep(picture.get()); }));
    }
    state.SetIterationTime(percentile(tickNs, 0.5) / 1e9);
  }
  state.counters["stale_tick_ns"] = percentile(tickNs, 0.5);
  state.counters["fair_floor_ns"] = percentile(fairFloorNs, 0.5);
  state.counters["wrap_only_floor_ns"] = percentile(wrapOnlyFloorNs, 0.5);
  cmio_testing::resetService();
}
BENCHMARK(staleTick)
    ->Name("placeholder_tick/stale_and_floors")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kNanosecond);

// Has the host relay one buffer through the camera, so that ticks in the next second are fresh.
void relayOneBuffer(VelmCameraProviderSource& camera) {
  CMIOExtensionProvider::startServiceWithProvider(camera.provider.get());
  Ref<CMIOClientConnection> host =
      CMIOClientConnection::connect({getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
  std::string sinkID = camera.deviceSource->sinkStream->stream->streamID()->UUIDString();
  std::promise<void> relayed;
  dispatch_queue_t hostQueue = dispatch_queue_create("bench.host", DISPATCH_QUEUE_SERIAL);
  host->startStream(sinkID, {hostQueue, nullptr, [&relayed](std::uint64_t, std::uint64_t) { relayed.set_value(); }},
                    nullptr);
  Ref<CMSampleBuffer> sample = makeSampleBuffer(PlaceholderFrame::pixelBuffer(kWidth, kHeight).get());
  host->enqueueSampleBuffer(sinkID, sample.get(), 0, nullptr);
  relayed.get_future().wait();
  host->disconnect();
  dispatch_sync(hostQueue, [] {});
}

// A fresh tick, within a second of a host frame, run on the camera's queue as the timer
// runs it: it sends nothing.
void freshTick(benchmark::State& state) {
  cmio_testing::resetService();
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  relayOneBuffer(*camera);
  VelmCameraDeviceSource& device = *camera->deviceSource;
  dispatch_sync(device.queue, [&] {
    for (auto _ : state) device.placeholderTickLocked();
  });
  cmio_testing::resetService();
}
// Ticks stay fresh for a second after the relay: measure well within it.
BENCHMARK(freshTick)->Name("placeholder_tick/fresh")->UseRealTime()->MinTime(0.05);

}  // namespace
