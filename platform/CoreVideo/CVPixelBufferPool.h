#pragma once

#include <mutex>
#include <vector>

#include "CoreVideo/CVPixelBuffer.h"

// Pool attribute: how many buffers the pool makes at once when it is created (a number).
inline constexpr std::string_view kCVPixelBufferPoolMinimumBufferCountKey = "MinimumBufferCount";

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

  CVReturn createPixelBuffer(CVPixelBufferRef* pixelBufferOut);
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

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
