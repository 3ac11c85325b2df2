/*
 * Hands out pixel buffers of one layout and reuses their memory. The pool stores bare shared
 * memory, not buffers: each request wraps idle or new memory in a fresh CVPixelBuffer, whose
 * release callback puts the memory back on the idle list. The mutex guards that list and the count
 * of memories made, which together enforce the allocation threshold.
 */
#include "CoreVideo/CVPixelBufferPool.h"

#include <optional>

#include "CoreVideo/CVPixelBufferLayout.h"
#include "testing/FaultInjection.h"

namespace {

// Beyond what any stream keeps in flight; each buffer of a frame is megabytes.
constexpr std::uint64_t kMaxMinimumBufferCount = 64;

// A missing dictionary, a missing key and a value of another type all give nothing, so callers
// that treat a wrong type as an error look the key up first.
std::optional<std::uint64_t> number(const NSDictionary* attributes, std::string_view key) {
  auto* value = attributes ? attributes->objectForKeyAs<NSNumber>(key) : nullptr;
  if (!value) return std::nullopt;
  return value->unsignedLongLongValue();
}

}  // namespace

CVPixelBufferPool::CVPixelBufferPool(std::size_t width, std::size_t height, OSType pixelFormat,
                                     std::size_t bytesPerRow)
    : width_(width), height_(height), pixelFormat_(pixelFormat), bytesPerRow_(bytesPerRow) {}

CVReturn CVPixelBufferPool::createPixelBuffer(std::optional<std::size_t> allocationThreshold,
                                              CVPixelBufferRef* pixelBufferOut) {
  Ref<CVSharedMemory> memory;
  {
    // The lock covers the bookkeeping alone; allocation happens outside it. No buffer of this pool
    // may be destroyed while it is held, since the callback takes the same mutex through recycle.
    std::lock_guard guard(lock_);
    // Idle memory goes out whatever the threshold, as it adds nothing to made_. With a threshold
    // of 3 and three buffers out, a request fails; once one comes back, the next request succeeds
    // and made_ stays 3.
    if (!idle_.empty()) {
      memory = std::move(idle_.back());
      idle_.pop_back();
    } else if (allocationThreshold && made_ >= *allocationThreshold) {
      return kCVReturnWouldExceedAllocationThreshold;
    } else {
      ++made_;  // counted before it exists, so that racing callers keep to the threshold
    }
  }
  if (!memory) memory = CVSharedMemory::create(bytesPerRow_ * height_);
  if (!memory) {
    std::lock_guard guard(lock_);
    // Memory is missing here only if the branch above counted it, so this gives the place under
    // the threshold back.
    --made_;
    return kCVReturnPoolAllocationFailed;
  }
  // The memory comes home when the buffer goes, unless the pool went first.
  auto recycle = [pool = WeakRef<CVPixelBufferPool>(this), memory]() {
    // The weak reference lets the pool go while buffers are still out; the strong one taken here
    // keeps it alive until recycle returns. The callback has its own reference to the memory,
    // which otherwise would go with the buffer.
    if (Ref<CVPixelBufferPool> home = pool.get()) home->recycle(memory);
  };
  *pixelBufferOut = new CVPixelBuffer(width_, height_, pixelFormat_, bytesPerRow_, std::move(memory),
                                      std::move(recycle));
  return kCVReturnSuccess;
}

void CVPixelBufferPool::recycle(Ref<CVSharedMemory> memory) {
  std::lock_guard guard(lock_);
  idle_.push_back(std::move(memory));
}

std::size_t CVPixelBufferPool::idleBufferCount() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, const NSDictionary* poolAttributes,
                                 const NSDictionary* pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
  if (!poolOut) return kCVReturnInvalidArgument;
  *poolOut = nullptr;
  std::optional<std::uint64_t> width = number(pixelBufferAttributes, kCVPixelBufferWidthKey);
  std::optional<std::uint64_t> height = number(pixelBufferAttributes, kCVPixelBufferHeightKey);
  std::optional<std::uint64_t> format =
      number(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey);
  if (!width || !height || !format) return kCVReturnInvalidPixelBufferAttributes;
  // Compared at full width, before any narrowing: 0x142475241 cut to 32 bits would pass as 32BGRA.
  if (*format != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  CVReturn status = cv_layout::check(*width, *height, kCVPixelFormatType_32BGRA);
  if (status != kCVReturnSuccess) return status;
  std::uint64_t minimumCount = 0;
  // Looking for the key first separates an absent count, which means 0, from one that is not a
  // number, which is refused.
  if (poolAttributes && poolAttributes->objectForKey(kCVPixelBufferPoolMinimumBufferCountKey)) {
    std::optional<std::uint64_t> given =
        number(poolAttributes, kCVPixelBufferPoolMinimumBufferCountKey);
    if (!given || *given > kMaxMinimumBufferCount) return kCVReturnInvalidPoolAttributes;
    minimumCount = *given;
  }
  auto pool = make<CVPixelBufferPool>(*width, *height, kCVPixelFormatType_32BGRA,
                                      cv_layout::alignedBytesPerRow(*width));
  // Making the minimum at once leaves nothing to allocate once frames flow.
  std::vector<Ref<CVPixelBuffer>> made;
  // The buffers must be held until all are made. Dropped one by one, the first one's memory would
  // be idle again for the second request, and a count of 3 would make one memory rather than
  // three.
  for (std::uint64_t i = 0; i < minimumCount; ++i) {
    CVPixelBufferRef buffer = nullptr;
    if (pool->createPixelBuffer(std::nullopt, &buffer) != kCVReturnSuccess)
      return kCVReturnPoolAllocationFailed;
    made.push_back(Ref<CVPixelBuffer>::adopt(buffer));
  }
  // Runs every buffer's callback while the pool is alive, so the caller receives it with
  // minimumCount memories idle.
  made.clear();
  *poolOut = pool.leakRef();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut) {
  // Without auxiliary attributes there is no threshold, so the pool grows whenever nothing is
  // idle.
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(allocator, pool, nullptr,
                                                             pixelBufferOut);
}

CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CFAllocatorRef,
                                                             CVPixelBufferPoolRef pool,
                                                             const NSDictionary* auxAttributes,
                                                             CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (!pool) return kCVReturnInvalidArgument;
  std::optional<std::size_t> threshold;
  if (auxAttributes && auxAttributes->objectForKey(kCVPixelBufferPoolAllocationThresholdKey)) {
    std::optional<std::uint64_t> given =
        number(auxAttributes, kCVPixelBufferPoolAllocationThresholdKey);
    if (!given) return kCVReturnInvalidArgument;
    threshold = static_cast<std::size_t>(*given);
  }
  // Comes before the pool is touched, so a forced failure leaves its count and idle list as they
  // were.
  if (platform_testing::takeFault("CVPixelBufferPoolCreatePixelBuffer")) {
    return kCVReturnPoolAllocationFailed;
  }
  return pool->createPixelBuffer(threshold, pixelBufferOut);
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  if (pool) pool->release();
}
