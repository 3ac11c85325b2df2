#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreVideo/CVSharedMemory.h"
#include "testing/SystemCallCounts.h"

namespace {

// With these, the file's size is fixed for good, so no holder can shrink it under a
// mapping, and only the mapping its maker had before sealing can write: a receiver cannot
// change pixels that the maker and other receivers read.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

CVMemoryFileIdentity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// A memfd whose size can never change, between the bounds.
bool isSealedMemoryFile(int fd, const struct stat& status, std::size_t minimumSize) {
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) < minimumSize ||
      static_cast<std::uint64_t>(status.st_size) > kCVSharedMemoryMaximumSize) {
    return false;
  }
  int seals = fcntl(fd, F_GET_SEALS);  // fails for anything but a memfd
  return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals;
}

void* mapShared(int fd, std::size_t size, int protection) {
  void* memory = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (memory != MAP_FAILED) platform_testing::countMmap();
  return memory;
}

}  // namespace

CVSharedMemory::CVSharedMemory(int fd, void* memory, std::size_t size, bool writable,
                               CVMemoryFileIdentity identity)
    : fd_(fd), memory_(memory), size_(size), writable_(writable), identity_(identity) {}

CVSharedMemory::~CVSharedMemory() {
  munmap(memory_, size_);
  close(fd_);
}

Ref<CVSharedMemory> CVSharedMemory::create(std::size_t size) {
  platform_testing::countMemfdCreate();
  int fd = memfd_create("CVPixelBuffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &status) != 0) {
    close(fd);
    return nullptr;
  }
  // The maker's own writable mapping comes before the seals, which allow no other.
  void* memory = mapShared(fd, size, PROT_READ | PROT_WRITE);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  if (fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
    munmap(memory, size);
    close(fd);
    return nullptr;
  }
  return make<CVSharedMemory>(fd, memory, size, true, identityOf(status));
}

CVReturn CVSharedMemory::map(int fd, std::size_t minimumSize, Ref<CVSharedMemory>* memoryOut) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !isSealedMemoryFile(fd, status, minimumSize)) {
    close(fd);
    return kCVReturnInvalidArgument;
  }
  auto size = static_cast<std::size_t>(status.st_size);
  void* memory = mapShared(fd, size, PROT_READ);
  if (memory == MAP_FAILED) {
    close(fd);
    return kCVReturnInvalidArgument;
  }
  *memoryOut = make<CVSharedMemory>(fd, memory, size, false, identityOf(status));
  return kCVReturnSuccess;
}
