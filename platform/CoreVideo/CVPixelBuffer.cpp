#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "CoreVideo/CoreVideo.h"
#include "testing/FaultInjection.h"

namespace {

constexpr std::size_t kBytesPerPixel = 4;
// Rows start on 64-byte boundaries, as the platform's buffers do.
constexpr std::size_t kRowAlignment = 64;
// Far beyond any camera frame; keeps size arithmetic well away from overflow.
constexpr std::size_t kMaxDimension = 16384;

bool agrees(const NSDictionary* attributes, std::string_view key, std::uint64_t expected) {
  if (!attributes) return true;
  NSObject* value = attributes->objectForKey(key);
  if (!value) return true;
  auto* number = dynamic_cast<NSNumber*>(value);
  return number && number->unsignedLongLongValue() == expected;
}

}  // namespace

CVPixelBuffer::CVPixelBuffer(std::size_t width, std::size_t height, OSType pixelFormat,
                             std::size_t bytesPerRow, int memoryFd, void* memory)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      bytesPerRow_(bytesPerRow),
      memoryFd_(memoryFd),
      memory_(memory) {}

CVPixelBuffer::~CVPixelBuffer() {
  munmap(memory_, dataSize());
  close(memoryFd_);
}

bool CVPixelBuffer::unlock() {
  int count = lockCount_.load();
  while (count > 0) {
    if (lockCount_.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

CVReturn CVPixelBufferCreateWithMemoryFile(CFAllocatorRef, std::size_t width, std::size_t height,
                                           OSType pixelFormatType, std::size_t bytesPerRow,
                                           int memoryFd, CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (pixelFormatType != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension ||
      bytesPerRow < width * kBytesPerPixel) {
    return kCVReturnInvalidSize;
  }
  std::size_t size = bytesPerRow * height;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
  if (memory == MAP_FAILED) return kCVReturnAllocationFailed;
  *pixelBufferOut = new CVPixelBuffer(width, height, pixelFormatType, bytesPerRow, memoryFd,
                                      memory);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height,
                             OSType pixelFormatType, const NSDictionary* attributes,
                             CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (platform_testing::takeFault("CVPixelBufferCreate")) return kCVReturnAllocationFailed;
  if (pixelFormatType != kCVPixelFormatType_32BGRA ||
      !agrees(attributes, kCVPixelBufferPixelFormatTypeKey, pixelFormatType)) {
    return kCVReturnInvalidPixelFormat;
  }
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension ||
      !agrees(attributes, kCVPixelBufferWidthKey, width) ||
      !agrees(attributes, kCVPixelBufferHeightKey, height)) {
    return kCVReturnInvalidSize;
  }
  std::size_t bytesPerRow =
      (width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  int fd = memfd_create("CVPixelBuffer", MFD_CLOEXEC);
  if (fd < 0) return kCVReturnAllocationFailed;
  if (ftruncate(fd, static_cast<off_t>(bytesPerRow * height)) != 0) {
    close(fd);
    return kCVReturnAllocationFailed;
  }
  CVReturn status = CVPixelBufferCreateWithMemoryFile(allocator, width, height, pixelFormatType,
                                                      bytesPerRow, fd, pixelBufferOut);
  if (status != kCVReturnSuccess) {
    close(fd);
    return status;
  }
  return kCVReturnSuccess;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer) buffer->release();
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  buffer->lock();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  if (!buffer || !buffer->unlock()) return kCVReturnInvalidArgument;
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  if (!buffer || buffer->lockCount() == 0) return nullptr;
  if (platform_testing::takeFault("CVPixelBufferGetBaseAddress")) return nullptr;
  return buffer->memory();
}

std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) { return buffer ? buffer->bytesPerRow() : 0; }
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->width() : 0; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->height() : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? buffer->pixelFormat() : 0; }
