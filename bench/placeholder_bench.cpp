// The placeholder picture and the placeholder feed's tick.

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "CoreMedia/CoreMedia.h"
#include "PlaceholderFrame.h"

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

// The floor of a stale tick: one format description and one sample buffer for the cached
// picture, as any sender of that picture must make.
void tickFloor(benchmark::State& state) {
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
BENCHMARK(tickFloor)->Name("placeholder_tick/floor");

}  // namespace
