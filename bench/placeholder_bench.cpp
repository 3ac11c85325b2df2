// The placeholder picture and the placeholder feed's tick.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <future>

#include "AllocationCounter.h"
#include "CoreMedia/CoreMedia.h"
#include "CoreMediaIO/CMIOClientConnection.h"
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
void tickWrapOnlyFloor(benchmark::State& state) {
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockMakeHostTimeFromSystemUnits(1), kCMTimeInvalid};
  for (auto _ : state) {
    CMVideoFormatDescriptionRef description = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(), &description);
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, picture.get(), description, &timing, &sample);
    benchmark::DoNotOptimize(sample);
    CFRelease(sample);
    CFRelease(description);
  }
}
BENCHMARK(tickWrapOnlyFloor)->Name("placeholder_tick/wrap_only_floor");

// The fair floor of a stale tick: what any sender of the cached picture must do each tick,
// on a dispatch worker as the timer runs it: one clock reading, one format description,
// one sample buffer, and one send on an output stream that no client streams from.
void tickFairFloor(benchmark::State& state) {
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  Ref<PassThroughStream> source = make<PassThroughStream>();
  auto stream = make<CMIOExtensionStream>("Floor — Program", make<NSUUID>(),
                                          CMIOExtensionStreamDirectionSource,
                                          CMIOExtensionStreamClockTypeHostTime, source.get());
  dispatch_queue_t queue = dispatch_queue_create("bench.tick_floor", DISPATCH_QUEUE_SERIAL);
  dispatch_sync(queue, [&] {
    for (auto _ : state) {
      std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
      CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockMakeHostTimeFromSystemUnits(nowNs),
                                kCMTimeInvalid};
      Ref<CMSampleBuffer> sample = makeSampleBuffer(picture.get(), timing);
      stream->sendSampleBuffer(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, nowNs);
    }
  });
}
BENCHMARK(tickFairFloor)->Name("placeholder_tick/fair_floor")->UseRealTime();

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

// One tick of the placeholder feed, run on the camera's queue as the timer runs it, with
// the picture cached and no consumer to deliver to: stale sends a frame, fresh does not.
void placeholderTick(benchmark::State& state, bool fresh) {
  cmio_testing::resetService();
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  PlaceholderFrame::pixelBuffer(kWidth, kHeight);
  if (fresh) relayOneBuffer(*camera);
  VelmCameraDeviceSource& device = *camera->deviceSource;
  dispatch_sync(device.queue, [&] {
    for (auto _ : state) device.placeholderTickLocked();
  });
  cmio_testing::resetService();
}
BENCHMARK_CAPTURE(placeholderTick, stale, false)->Name("placeholder_tick/stale")->UseRealTime();
// Ticks stay fresh for a second after the relay: measure well within it.
BENCHMARK_CAPTURE(placeholderTick, fresh, true)->Name("placeholder_tick/fresh")->UseRealTime()->MinTime(0.05);

}  // namespace
