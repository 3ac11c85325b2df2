#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CoreFoundation/CoreFoundation.h"
#include "Foundation/NSValue.h"

using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;

using OSType = std::uint32_t;
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

using CVOptionFlags = std::uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Attribute keys of CVPixelBufferCreate.
inline constexpr std::string_view kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
inline constexpr std::string_view kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr std::string_view kCVPixelBufferWidthKey = "Width";
inline constexpr std::string_view kCVPixelBufferHeightKey = "Height";

// An image in memory. The pixels live in an anonymous shared-memory file (memfd) that
// stands where an IOSurface would, so another process can map the same pixels.
class CVPixelBuffer final : public NSObject {
 public:
  CVPixelBuffer(std::size_t width, std::size_t height, OSType pixelFormat, std::size_t bytesPerRow,
                int memoryFd, void* memory);
  ~CVPixelBuffer() override;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  OSType pixelFormat() const { return pixelFormat_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t dataSize() const { return bytesPerRow_ * height_; }
  // The shared-memory file holding the pixels; owned by the buffer.
  int memoryFileDescriptor() const { return memoryFd_; }
  void* memory() const { return memory_; }

  int lockCount() const { return lockCount_.load(); }
  void lock() { lockCount_.fetch_add(1); }
  bool unlock();

 private:
  std::size_t width_;
  std::size_t height_;
  OSType pixelFormat_;
  std::size_t bytesPerRow_;
  int memoryFd_;
  void* memory_;
  std::atomic<int> lockCount_{0};
};

using CVPixelBufferRef = CVPixelBuffer*;
using CVImageBufferRef = CVPixelBuffer*;

// Creates a buffer of the given size and format; only 32BGRA is supported. `attributes`
// may be absent; a pixel format, width or height given in it must agree with the
// arguments. The new buffer is the caller's to release.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height,
                             OSType pixelFormatType, const NSDictionary* attributes,
                             CVPixelBufferRef* pixelBufferOut);

// Wraps pixels that arrived from elsewhere (a memfd holding a buffer of this layout);
// the buffer takes ownership of `memoryFd`.
CVReturn CVPixelBufferCreateWithMemoryFile(CFAllocatorRef allocator, std::size_t width,
                                           std::size_t height, OSType pixelFormatType,
                                           std::size_t bytesPerRow, int memoryFd,
                                           CVPixelBufferRef* pixelBufferOut);

void CVPixelBufferRelease(CVPixelBufferRef buffer);

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
// Absent unless the base address is locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
