#pragma once

#include <mutex>
#include <vector>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreVideo/CVBase.h"
#include "CoreVideo/CVSharedMemory.h"

// A receiver's mappings of the memory files that peers send, by file identity, so that a
// buffer arriving again (as pooled buffers do, frame after frame) is neither mapped again
// nor touches new pages. CVPixelBufferCreateWithMemoryFile fills it.
//
// Ownership: each entry holds its mapping and the file open; each buffer made from an
// entry holds the same mapping, so a buffer stays valid when its entry goes. Entries go
// when removed (the owner said the buffer is gone), when the cache is released (the peer
// went away: one cache per peer), or the least recently used first once `capacity`
// files are mapped, so that no peer can pin an unbounded amount of memory here.
class CVPixelBufferMappingCache final : public NSObject {
 public:
  explicit CVPixelBufferMappingCache(std::size_t capacity);

  // Takes `fd` in every case. The cached mapping of the same file, made the most recently
  // used, or else CVSharedMemory::map's, which is kept; either must have `minimumSize`.
  CVReturn map(int fd, std::size_t minimumSize, Ref<CVSharedMemory>* memoryOut);
  void remove(CVMemoryFileIdentity identity);
  std::size_t count() const;

 private:
  std::size_t capacity_;
  mutable std::mutex lock_;
  std::vector<Ref<CVSharedMemory>> entries_;  // under lock_; least recently used first
};

using CVPixelBufferMappingCacheRef = CVPixelBufferMappingCache*;

// A cache of at most `capacity` mappings (at least 1); no fewer than the buffers the peer
// cycles through, or steady state maps again. The caller releases it.
CVReturn CVPixelBufferMappingCacheCreate(CFAllocatorRef allocator, std::size_t capacity,
                                         CVPixelBufferMappingCacheRef* cacheOut);
// Drops the entry of a buffer its owner said is gone; buffers still holding it keep it.
void CVPixelBufferMappingCacheRemove(CVPixelBufferMappingCacheRef cache,
                                     CVMemoryFileIdentity identity);
void CVPixelBufferMappingCacheRelease(CVPixelBufferMappingCacheRef cache);
