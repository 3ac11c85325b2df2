#pragma once

#include <cstddef>
#include <cstdint>

#include "CoreVideo/CVBase.h"
#include "Foundation/NSObject.h"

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
