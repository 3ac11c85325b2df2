// Preloaded into every process of the cross-process benchmark: counts memfd_create calls
// and shared file mappings (the pixels' mmap; malloc and thread stacks map privately) in
// a page of the file named by VELM_SYSCALL_COUNTS, which the benchmark reads as it goes.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static _Atomic unsigned long long* counts;  // [0] memfd_create, [1] shared mappings

__attribute__((constructor)) static void openCounts(void) {
  const char* path = getenv("VELM_SYSCALL_COUNTS");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* page = (void*)syscall(SYS_mmap, NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page != MAP_FAILED) counts = page;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (counts && (flags & MAP_SHARED) && fd >= 0) atomic_fetch_add(&counts[1], 1);
  return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

int memfd_create(const char* name, unsigned int flags) {
  if (counts) atomic_fetch_add(&counts[0], 1);
  return (int)syscall(SYS_memfd_create, name, flags);
}
