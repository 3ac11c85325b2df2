/*
 * Keeps a bounded list of mapped memory files, looked up by file identity and ordered by use. A
 * lookup takes the descriptor, then either reuses the entry or maps the file and appends it,
 * dropping the oldest entry when full. One mutex guards the list.
 */
#include "CoreVideo/CVPixelBufferMappingCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

CVPixelBufferMappingCache::CVPixelBufferMappingCache(std::size_t capacity) : capacity_(capacity) {}

CVReturn CVPixelBufferMappingCache::map(int fd, std::size_t minimumSize,
                                        Ref<CVSharedMemory>* memoryOut) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return kCVReturnInvalidArgument;
  }
  // Descriptor numbers differ each time a file is received; device and inode together name the
  // file itself.
  CVMemoryFileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
  // Held through the mapping as well, so two threads bringing the same new file can't both add an
  // entry.
  std::lock_guard guard(lock_);
  auto found =
      std::find_if(entries_.begin(), entries_.end(),
                   [&](const Ref<CVSharedMemory>& entry) { return entry->identity() == identity; });
  if (found != entries_.end()) {
    close(fd);  // the entry holds the same file open
    if ((*found)->size() < minimumSize) return kCVReturnInvalidArgument;
    // Moves the hit to the end and keeps the others in order: using A in [A, B, C] leaves [B, C,
    // A].
    std::rotate(found, found + 1, entries_.end());
    *memoryOut = entries_.back();
    return kCVReturnSuccess;
  }
  Ref<CVSharedMemory> memory;
  CVReturn result = CVSharedMemory::map(fd, minimumSize, &memory);
  if (result != kCVReturnSuccess) return result;
  // Evicting after the mapping succeeded means a refused file costs no entry. The capacity must be
  // at least 1, or this would erase from an empty list; CVPixelBufferMappingCacheCreate refuses 0.
  if (entries_.size() == capacity_) entries_.erase(entries_.begin());
  entries_.push_back(memory);
  *memoryOut = std::move(memory);
  return kCVReturnSuccess;
}

void CVPixelBufferMappingCache::remove(CVMemoryFileIdentity identity) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_,
                [&](const Ref<CVSharedMemory>& entry) { return entry->identity() == identity; });
}

std::size_t CVPixelBufferMappingCache::count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

CVReturn CVPixelBufferMappingCacheCreate(CFAllocatorRef, std::size_t capacity,
                                         CVPixelBufferMappingCacheRef* cacheOut) {
  if (!cacheOut) return kCVReturnInvalidArgument;
  *cacheOut = nullptr;
  if (capacity == 0) return kCVReturnInvalidArgument;
  *cacheOut = new CVPixelBufferMappingCache(capacity);
  return kCVReturnSuccess;
}

void CVPixelBufferMappingCacheRemove(CVPixelBufferMappingCacheRef cache,
                                     CVMemoryFileIdentity identity) {
  if (cache) cache->remove(identity);
}

void CVPixelBufferMappingCacheRelease(CVPixelBufferMappingCacheRef cache) {
  if (cache) cache->release();
}
