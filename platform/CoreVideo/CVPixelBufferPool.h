#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "CoreVideo/CVPixelBuffer.h"

// Pool attribute: how many buffers the pool makes at once when it is created (a number).
inline constexpr std::string_view kCVPixelBufferPoolMinimumBufferCountKey = "MinimumBufferCount";
// Auxiliary attribute of CVPixelBufferPoolCreatePixelBufferWithAuxAttributes: the most
// buffers the pool may have made (a number); past it the call fails rather than grow.
inline constexpr std::string_view kCVPixelBufferPoolAllocationThresholdKey = "AllocationThreshold";

// A set of buffers of one layout that are used again and again, so that a steady stream
// of frames makes no new memory. A buffer whose last reference goes hands its memory back
// here; the next CVPixelBufferPoolCreatePixelBuffer takes the memory released last.
//
// Reference counting in this process is all a pool knows of. A buffer sent to other
// processes comes back only once all of them are done with it because the transport holds
// a reference for every remote holder until that peer says it has released the buffer.
class CVPixelBufferPool final : public NSObject {
 public:
  CVPixelBufferPool(std::size_t width, std::size_t height, OSType pixelFormat,
                    std::size_t bytesPerRow);

  // Makes a new buffer only while fewer than `allocationThreshold` exist.
  CVReturn createPixelBuffer(std::optional<std::size_t> allocationThreshold,
                             CVPixelBufferRef* pixelBufferOut);
  // From a buffer of this pool whose last reference went.
  void recycle(Ref<CVSharedMemory> memory);
  // Buffers made and not yet handed out again.
  std::size_t idleBufferCount() const;

 private:
  std::size_t width_;
  std::size_t height_;
  OSType pixelFormat_;
  std::size_t bytesPerRow_;
  mutable std::mutex lock_;
  std::vector<Ref<CVSharedMemory>> idle_;  // under lock_; the last one goes out first
  std::size_t made_ = 0;                   // under lock_; each comes back while the pool lives
};

using CVPixelBufferPoolRef = CVPixelBufferPool*;

// `pixelBufferAttributes` must give the width, height and pixel format (only 32BGRA);
// `poolAttributes` may be absent or give a minimum buffer count of at most 64. The new
// pool is the caller's to release; buffers it made stay valid after it is gone.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, const NSDictionary* poolAttributes,
                                 const NSDictionary* pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut);

// A buffer of the pool's layout, from its idle memory when it has some. The new buffer is
// the caller's to release. Its pixels are what the memory last held.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut);

// The same, bounded by `auxAttributes` (absent: no bound): with an allocation threshold of
// N, a pool that has made N buffers and has none idle fails with
// kCVReturnWouldExceedAllocationThreshold and makes nothing. A host that gets it waits for
// a buffer to come back or drops the frame, so that its memory and every receiver's
// mappings stay at N. A threshold that is not a number is an invalid argument.
CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CFAllocatorRef allocator,
                                                             CVPixelBufferPoolRef pool,
                                                             const NSDictionary* auxAttributes,
                                                             CVPixelBufferRef* pixelBufferOut);

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
