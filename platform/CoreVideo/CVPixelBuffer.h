#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreVideo/CVBase.h"
#include "CoreVideo/CVSharedMemory.h"
#include "Foundation/NSValue.h"

class CVPixelBufferMappingCache;

// Runs once, on whichever thread drops a buffer's last reference, as the buffer goes.
using CVPixelBufferReleaseCallback = std::function<void()>;

// An image in memory, over a CVSharedMemory, so another process can map the same pixels.
// Whoever made the buffer learns that it went through `released`: a pool takes its memory
// back that way, a receiver tells the sender.
class CVPixelBuffer final : public NSObject {
 public:
  CVPixelBuffer(std::size_t width, std::size_t height, OSType pixelFormat, std::size_t bytesPerRow,
                Ref<CVSharedMemory> memory, CVPixelBufferReleaseCallback released = {});
  ~CVPixelBuffer() override;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  OSType pixelFormat() const { return pixelFormat_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t dataSize() const { return bytesPerRow_ * height_; }
  // The shared-memory file holding the pixels, to send to another process; owned by the
  // buffer's memory, valid while the buffer lives.
  int memoryFileDescriptor() const { return memory_->fileDescriptor(); }
  CVMemoryFileIdentity memoryFileIdentity() const { return memory_->identity(); }
  // Buffers that arrived from another process are mapped read-only.
  bool writable() const { return memory_->writable(); }
  void* memory() const { return memory_->memory(); }

  int lockCount() const { return lockCount_.load(); }
  void lock() { lockCount_.fetch_add(1); }
  // `wrote`: the lock given up was not read-only.
  bool unlock(bool wrote);
  // Moves on each time a writer gives up its lock, as an IOSurface's seed does, so that a
  // copy of the pixels knows whether it is still current. Nothing for pixels that arrived
  // from another process, whose writers this process never sees.
  std::optional<std::uint32_t> seed() const;

 private:
  std::size_t width_;
  std::size_t height_;
  OSType pixelFormat_;
  std::size_t bytesPerRow_;
  Ref<CVSharedMemory> memory_;
  CVPixelBufferReleaseCallback released_;
  std::atomic<int> lockCount_{0};
  std::atomic<std::uint32_t> seed_{0};
};

using CVPixelBufferRef = CVPixelBuffer*;
using CVImageBufferRef = CVPixelBuffer*;

// Creates a buffer of the given size and format; only 32BGRA is supported. `attributes`
// may be absent; a pixel format, width or height given in it must agree with the
// arguments. The new buffer is the caller's to release.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height,
                             OSType pixelFormatType, const NSDictionary* attributes,
                             CVPixelBufferRef* pixelBufferOut);

// Wraps pixels that arrived from another process: a memfd holding a buffer of this layout.
// Takes `memoryFd` in every case. Refuses, with kCVReturnInvalidSize, a layout out of
// bounds (bytesPerRow below width x 4 or above 16384 x 4, a dimension above 16384) and, with
// kCVReturnInvalidArgument, a file that is not a memfd sealed against shrinking, growing
// and sealing or that is smaller than bytesPerRow x height; so a peer can't make this
// process fault by truncating the memory. The new buffer is read-only. `cache` keeps the
// mapping: when it already maps this file, no mapping is made and `memoryFd` is closed.
// `released`, if given, runs when the new buffer goes (never when none was made), so the
// sender can learn that this process is done with the memory however long a consumer kept
// the buffer itself.
CVReturn CVPixelBufferCreateWithMemoryFile(CFAllocatorRef allocator,
                                           CVPixelBufferMappingCache* cache, std::size_t width,
                                           std::size_t height, OSType pixelFormatType,
                                           std::size_t bytesPerRow, int memoryFd,
                                           CVPixelBufferRef* pixelBufferOut,
                                           CVPixelBufferReleaseCallback released = {});

void CVPixelBufferRelease(CVPixelBufferRef buffer);

// A buffer that arrived from another process locks only with kCVPixelBufferLock_ReadOnly.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
// Absent unless the base address is locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
