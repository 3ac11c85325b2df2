#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "CoreFoundation/CoreFoundation.h"
#include "Foundation/NSValue.h"

using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnInvalidPixelBufferAttributes = -6682;
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;
inline constexpr CVReturn kCVReturnInvalidPoolAttributes = -6691;

using OSType = std::uint32_t;
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

using CVOptionFlags = std::uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Attribute keys of CVPixelBufferCreate and CVPixelBufferPoolCreate.
inline constexpr std::string_view kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
inline constexpr std::string_view kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr std::string_view kCVPixelBufferWidthKey = "Width";
inline constexpr std::string_view kCVPixelBufferHeightKey = "Height";

// Which memory file a buffer's pixels live in, the same in every process that maps it.
// While a mapping holds the file, no other file can have the same identity.
struct CVMemoryFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const CVMemoryFileIdentity&, const CVMemoryFileIdentity&) = default;
};

// A BGRA frame of 16384 x 16384 pixels; no larger file from elsewhere is mapped.
inline constexpr std::size_t kCVSharedMemoryMaximumSize = std::size_t{1} << 30;

// Where an IOSurface would be: an anonymous shared-memory file (memfd) and its mapping in
// this process. Files made here are sealed against shrinking and growing before anything
// can send them, so a process that maps one can never fault on a truncation. Closes the
// file and unmaps it when the last holder goes.
class CVSharedMemory final : public NSObject {
 public:
  // A fresh sealed file of `size` bytes, mapped for reading and writing.
  static Ref<CVSharedMemory> create(std::size_t size);
  // Takes `fd` in every case. Maps it read-only after checking that it is a memfd sealed
  // against shrinking, growing and further sealing, of between `minimumSize` bytes and
  // kCVSharedMemoryMaximumSize. `memoryOut` is left as it was on failure.
  static CVReturn map(int fd, std::size_t minimumSize, Ref<CVSharedMemory>* memoryOut);

  CVSharedMemory(int fd, void* memory, std::size_t size, bool writable,
                 CVMemoryFileIdentity identity);
  ~CVSharedMemory() override;

  int fileDescriptor() const { return fd_; }
  void* memory() const { return memory_; }
  // The whole file's size, all of it mapped.
  std::size_t size() const { return size_; }
  bool writable() const { return writable_; }
  CVMemoryFileIdentity identity() const { return identity_; }

 private:
  int fd_;
  void* memory_;
  std::size_t size_;
  bool writable_;
  CVMemoryFileIdentity identity_;
};

class CVPixelBufferPool;
class CVPixelBufferMappingCache;

// Runs once, on whichever thread drops a buffer's last reference, as the buffer goes.
using CVPixelBufferReleaseCallback = std::function<void()>;

// An image in memory, over a CVSharedMemory, so another process can map the same pixels.
// A buffer made by a pool hands its memory back to that pool when its last reference
// goes, if the pool still exists.
class CVPixelBuffer final : public NSObject {
 public:
  CVPixelBuffer(std::size_t width, std::size_t height, OSType pixelFormat, std::size_t bytesPerRow,
                Ref<CVSharedMemory> memory, CVPixelBufferPool* pool = nullptr,
                CVPixelBufferReleaseCallback released = {});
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
  WeakRef<CVPixelBufferPool> pool_;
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
