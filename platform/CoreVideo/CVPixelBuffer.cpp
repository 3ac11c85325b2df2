/*
 * Creates image buffers over shared memory and guards access to their pixels with a lock count. A
 * buffer gets its memory either fresh from CVSharedMemory or, for a file received from a peer,
 * through the mapping cache; both paths check the layout before touching memory. Callers lock,
 * fetch the base address, then unlock, and giving up a write lock moves the seed on. Dropping the
 * last reference runs the release callback.
 */
#include "CoreVideo/CVPixelBuffer.h"

#include <unistd.h>

#include "CoreVideo/CVPixelBufferLayout.h"
#include "CoreVideo/CVPixelBufferMappingCache.h"
#include "testing/FaultInjection.h"

namespace {

// An absent dictionary or key agrees with anything; a value that is not a number agrees with
// nothing.
bool agrees(const NSDictionary* attributes, std::string_view key, std::uint64_t expected) {
  if (!attributes) return true;
  NSObject* value = attributes->objectForKey(key);
  if (!value) return true;
  auto* number = dynamic_cast<NSNumber*>(value);
  return number && number->unsignedLongLongValue() == expected;
}

}  // namespace

CVPixelBuffer::CVPixelBuffer(std::size_t width, std::size_t height, OSType pixelFormat,
                             std::size_t bytesPerRow, Ref<CVSharedMemory> memory,
                             CVPixelBufferReleaseCallback released)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      bytesPerRow_(bytesPerRow),
      memory_(std::move(memory)),
      released_(std::move(released)) {}

CVPixelBuffer::~CVPixelBuffer() {
  // The members are still alive here, so the callback runs before the buffer gives up its own
  // reference to the memory.
  if (released_) released_();
}

bool CVPixelBuffer::unlock(bool wrote) {
  int count = lockCount_.load();
  while (count > 0) {
    // A failed exchange reloads count, so the loop tests again whether a lock is left. A plain
    // decrement could take the count below zero when two threads race to give up the last lock. An
    // unlock without a lock changes neither count nor seed.
    if (lockCount_.compare_exchange_weak(count, count - 1)) {
      if (wrote) seed_.fetch_add(1);
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> CVPixelBuffer::seed() const {
  if (!writable()) return std::nullopt;
  return seed_.load();
}

CVReturn CVPixelBufferCreateWithMemoryFile(CFAllocatorRef, CVPixelBufferMappingCache* cache,
                                           std::size_t width, std::size_t height,
                                           OSType pixelFormatType, std::size_t bytesPerRow,
                                           int memoryFd, CVPixelBufferRef* pixelBufferOut,
                                           CVPixelBufferReleaseCallback released) {
  // The descriptor is this function's from the start, so even a call with bad arguments has to
  // close it.
  if (!pixelBufferOut || !cache) {
    close(memoryFd);
    return kCVReturnInvalidArgument;
  }
  *pixelBufferOut = nullptr;
  CVReturn status = cv_layout::check(width, height, pixelFormatType);
  // The products are computed once the dimensions have passed, so they stay small. A width of 100
  // accepts 400 to 65536 bytes per row, and the largest buffer is 65536 x 16384 bytes, 1 GiB.
  if (status == kCVReturnSuccess &&
      (bytesPerRow < width * cv_layout::kBytesPerPixel ||
       bytesPerRow > cv_layout::kMaxDimension * cv_layout::kBytesPerPixel)) {
    status = kCVReturnInvalidSize;
  }
  if (status != kCVReturnSuccess) {
    close(memoryFd);
    return status;
  }
  Ref<CVSharedMemory> memory;
  // The cache takes over the descriptor here, whether it succeeds or not; closing it again on
  // failure could close an unrelated file that has since got the same number.
  status = cache->map(memoryFd, bytesPerRow * height, &memory);
  if (status != kCVReturnSuccess) return status;
  *pixelBufferOut = new CVPixelBuffer(width, height, pixelFormatType, bytesPerRow,
                                      std::move(memory), std::move(released));
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, std::size_t width, std::size_t height,
                             OSType pixelFormatType, const NSDictionary* attributes,
                             CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  // The output is already null, so a forced failure looks to the caller like a real one.
  if (platform_testing::takeFault("CVPixelBufferCreate")) return kCVReturnAllocationFailed;
  CVReturn status = cv_layout::check(width, height, pixelFormatType);
  if (status != kCVReturnSuccess) return status;
  if (!agrees(attributes, kCVPixelBufferPixelFormatTypeKey, pixelFormatType)) {
    return kCVReturnInvalidPixelFormat;
  }
  if (!agrees(attributes, kCVPixelBufferWidthKey, width) ||
      !agrees(attributes, kCVPixelBufferHeightKey, height)) {
    return kCVReturnInvalidSize;
  }
  // Rows may be padded, so code that walks the pixels must step by bytesPerRow, not by width x 4.
  std::size_t bytesPerRow = cv_layout::alignedBytesPerRow(width);
  Ref<CVSharedMemory> memory = CVSharedMemory::create(bytesPerRow * height);
  if (!memory) return kCVReturnAllocationFailed;
  *pixelBufferOut =
      new CVPixelBuffer(width, height, pixelFormatType, bytesPerRow, std::move(memory));
  return kCVReturnSuccess;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer) buffer->release();
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  // Refusing here means a writer gets an error at the lock rather than a fault on its first store
  // into a read-only mapping.
  if (!buffer->writable() && (flags & kCVPixelBufferLock_ReadOnly) == 0) {
    return kCVReturnInvalidArgument;
  }
  buffer->lock();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  // The count does not record what kind each lock was, so the flags must repeat those of the lock:
  // leaving out ReadOnly counts as a write and moves the seed, making copies of the pixels look
  // stale.
  if (!buffer || !buffer->unlock((flags & kCVPixelBufferLock_ReadOnly) == 0)) return kCVReturnInvalidArgument;
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  // The pointer comes with no lock of its own; the caller must keep its lock for as long as it
  // uses the pixels.
  if (!buffer || buffer->lockCount() == 0) return nullptr;
  if (platform_testing::takeFault("CVPixelBufferGetBaseAddress")) return nullptr;
  return buffer->memory();
}

std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return buffer ? buffer->bytesPerRow() : 0;
}
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  return buffer ? buffer->width() : 0;
}
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return buffer ? buffer->height() : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return buffer ? buffer->pixelFormat() : 0;
}
