/*
 * Exercises importing shared-memory files as pixel buffers through a mapping cache, using real
 * descriptors and checking what the kernel sees. Helpers make files with chosen sizes and seals,
 * and an import takes over the descriptor it is given. The tests then look at the status, at
 * whether the descriptor is still open, at the mapping in /proc/self/maps, and at system call
 * counts, which tell a cache hit from a new mapping. A mapping lives while the cache or a buffer
 * holds it, so the order in which the tests drop those references matters.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "CoreVideo/CoreVideo.h"
#include "support/CaseName.h"
#include "testing/SystemCallCounts.h"

namespace {

constexpr std::size_t kWidth = 16;
constexpr std::size_t kHeight = 4;
constexpr std::size_t kBytesPerRow = kWidth * 4;
// 16 pixels of 4 bytes make a 64-byte row, and 4 rows make 256 bytes, the smallest file that holds
// the default layout.
constexpr std::size_t kSize = kBytesPerRow * kHeight;
// Together these fix the file's size, rule out new writable mappings and writes, and stop the set
// of seals from being changed.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

// Returns a descriptor the caller owns. The size is set before the seals, because the shrink and
// grow seals would make ftruncate fail.
int memoryFile(std::size_t size, unsigned flags, int seals) {
  int fd = memfd_create("test", MFD_CLOEXEC | flags);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  // Zero skips the call, since a file made without MFD_ALLOW_SEALING refuses to have seals added.
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// An ordinary file of the right size, so that only its kind can be the reason for a refusal.
// Unlinking it at once leaves the descriptor as its sole owner and nothing behind in /tmp.
int plainFile() {
  char path[] = "/tmp/cv-test-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  EXPECT_GE(fd, 0);
  unlink(path);
  EXPECT_EQ(ftruncate(fd, kSize), 0);
  return fd;
}

int pipeEnd() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // Only the read end is handed out; the write end is closed here so that it does not leak.
  close(ends[1]);
  return ends[0];
}

Ref<CVPixelBufferMappingCache> createCache(std::size_t capacity) {
  CVPixelBufferMappingCacheRef cache = nullptr;
  EXPECT_EQ(CVPixelBufferMappingCacheCreate(kCFAllocatorDefault, capacity, &cache),
            kCVReturnSuccess);
  return Ref<CVPixelBufferMappingCache>::adopt(cache);
}

// Passes ownership of fd to the import, so callers must not close it, whatever the status. Width
// and format are fixed; height and row length can be varied to ask for a layout that the file may
// not hold.
CVReturn import(CVPixelBufferMappingCache* cache, int fd, Ref<CVPixelBuffer>* bufferOut,
                std::size_t height = kHeight, std::size_t bytesPerRow = kBytesPerRow) {
  // A non-null start value means the import has to write null itself on failure. If it did not,
  // adopt would take this bogus pointer as a buffer.
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
  CVReturn status =
      CVPixelBufferCreateWithMemoryFile(kCFAllocatorDefault, cache, kWidth, height,
                                        kCVPixelFormatType_32BGRA, bytesPerRow, fd, &buffer);
  *bufferOut = Ref<CVPixelBuffer>::adopt(buffer);
  return status;
}

// A second descriptor of the same file, as a peer sending it again would give.
int again(const CVPixelBuffer& buffer) {
  // The duplicate has its own number but refers to the same inode. It must be a new descriptor
  // because the import closes the one it gets, while the buffer's own has to stay open.
  return fcntl(buffer.memoryFileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

// Finds the line of /proc/self/maps whose range holds the address. A line begins like "7f00-7f10
// r--p", with hexadecimal bounds and the end exclusive, so an address equal to the end belongs to
// a later mapping, if to any.
std::string permissionsOfMappingAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  auto target = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (start <= target && target < end) return permissions;
  }
  return "unmapped";
}

// Whether `address` lies in a mapping of the file with this inode. Another mapping may
// take the same address once it is free, so the address alone proves nothing.
bool mapsFile(const void* address, ino_t inode) {
  std::ifstream maps("/proc/self/maps");
  auto target = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device;
    ino_t mappedInode = 0;
    // The inode is the fifth field, so the offset and device are read only to get past them.
    // Anonymous mappings show inode 0 and so do not match a real file.
    fields >> range >> permissions >> offset >> device >> mappedInode;
    std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (start <= target && target < end) return mappedInode == inode;
  }
  return false;
}

int sealedFile() {
  return memoryFile(kSize, MFD_ALLOW_SEALING, kAllSeals);
}

// The same sealed file, opened again for writing only, so that it cannot be mapped to read.
int writeOnlyFile() {
  int sealed = sealedFile();
  // Opening through /proc gives a new open file with its own access mode, whereas a duplicate
  // would keep the read-write mode. The path works only while the first descriptor is open, so
  // that one is closed afterwards.
  int fd = open(("/proc/self/fd/" + std::to_string(sealed)).c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  close(sealed);
  return fd;
}

struct RefusedCase {
  const char* name;
  // A function rather than a descriptor, so that the file is made when the test runs and not when
  // the cases are registered.
  int (*file)();
  std::size_t width;
  std::size_t bytesPerRow;
  OSType format;
  CVReturn status;
};

class CVPixelBufferImportRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CVPixelBufferImportRefusalTest, RefusesWithAStatusAndClosesTheFile) {
  const RefusedCase& c = GetParam();
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  int fd = c.file();
  // Taken after the file has been made, so that the comparison covers the import alone.
  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
  int releases = 0;
  EXPECT_EQ(CVPixelBufferCreateWithMemoryFile(kCFAllocatorDefault, cache.get(), c.width, kHeight,
                                              c.format, c.bytesPerRow, fd, &buffer,
                                              [&releases] { ++releases; }),
            c.status);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(releases, 0) << "no buffer, nothing to release";
  // F_GETFD fails with -1 once a descriptor is closed, which shows that a refused import does not
  // leave it to the caller.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the import takes the file in every case";
  EXPECT_EQ(platform_testing::systemCallCounts().mmap, before.mmap);
  // A refused file must not take up a place in the cache either.
  EXPECT_EQ(cache->count(), 0u);
}

// Each case breaks one condition and keeps the rest valid, so its status points to that condition.
// A file of 255 bytes is one short of the layout, rows of 60 bytes are shorter than 16 * 4 = 64,
// and the width of 16385 comes with matching rows of 65540 bytes. Faults of the file give the
// invalid-argument status, while faults of the dimensions or the format give their own.
INSTANTIATE_TEST_SUITE_P(
    Files, CVPixelBufferImportRefusalTest,
    ::testing::Values(
        RefusedCase{"PlainFile", plainFile, kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA,
                    kCVReturnInvalidArgument},
        RefusedCase{"Pipe", pipeEnd, kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA,
                    kCVReturnInvalidArgument},
        RefusedCase{"MemfdThatCannotBeSealed", [] { return memoryFile(kSize, 0, 0); }, kWidth,
                    kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"UnsealedMemfd", [] { return memoryFile(kSize, MFD_ALLOW_SEALING, 0); }, kWidth,
                    kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"MemfdThatCanShrink",
                    [] { return memoryFile(kSize, MFD_ALLOW_SEALING, kAllSeals & ~F_SEAL_SHRINK); },
                    kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"MemfdThatCanGrow",
                    [] { return memoryFile(kSize, MFD_ALLOW_SEALING, kAllSeals & ~F_SEAL_GROW); },
                    kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"MemfdWhoseSealsCanChange",
                    [] { return memoryFile(kSize, MFD_ALLOW_SEALING, kAllSeals & ~F_SEAL_SEAL); },
                    kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{
            "MemfdThatReceiversCouldWrite",
            [] { return memoryFile(kSize, MFD_ALLOW_SEALING, kAllSeals & ~F_SEAL_FUTURE_WRITE); },
            kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"MemfdSmallerThanItsLayout",
                    [] { return memoryFile(kSize - 1, MFD_ALLOW_SEALING, kAllSeals); }, kWidth,
                    kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{
            "MemfdLargerThanAnyBuffer",
            [] { return memoryFile(kCVSharedMemoryMaximumSize + 1, MFD_ALLOW_SEALING, kAllSeals); },
            kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"WriteOnlyDescriptor", writeOnlyFile, kWidth, kBytesPerRow,
                    kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"EmptyMemfd", [] { return memoryFile(0, MFD_ALLOW_SEALING, kAllSeals); },
                    kWidth, kBytesPerRow, kCVPixelFormatType_32BGRA, kCVReturnInvalidArgument},
        RefusedCase{"RowsShorterThanTheWidth", sealedFile, kWidth, kBytesPerRow - 4,
                    kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        RefusedCase{"RowsLongerThanAnyBuffer", sealedFile, kWidth, std::size_t{1} << 40,
                    kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        RefusedCase{"WidthBeyondTheLimit", sealedFile, 16385, 16385 * 4, kCVPixelFormatType_32BGRA,
                    kCVReturnInvalidSize},
        RefusedCase{"OtherPixelFormat", sealedFile, kWidth, kBytesPerRow, 0x79343230 /* 'y420' */,
                    kCVReturnInvalidPixelFormat}),
    caseName);

TEST(CVPixelBufferImportTest, AcceptsASealedMemfdAndMapsItReadOnly) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> buffer;
  ASSERT_EQ(import(cache.get(), sealedFile(), &buffer), kCVReturnSuccess);
  EXPECT_FALSE(buffer->writable());
  // Without the read-only flag the lock asks for write access, which an imported buffer cannot
  // give. The base address stays null because that failed lock has no effect.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  void* base = CVPixelBufferGetBaseAddress(buffer.get());
  ASSERT_NE(base, nullptr);
  // The first three letters are the read, write and execute rights; the fourth, private or shared,
  // is left open.
  EXPECT_EQ(permissionsOfMappingAt(base).substr(0, 3), "r--");
  CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
}

TEST(CVPixelBufferImportTest, AcceptsRowsUpToThoseOfTheWidestBuffer) {
  // 16384 * 4 = 65536 bytes a row, or 262144 for 4 rows. The width stays at 16 pixels, so the rest
  // of each row is padding, which is allowed.
  constexpr std::size_t kWidestRow = 16384 * 4;
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> buffer;
  EXPECT_EQ(import(cache.get(), memoryFile(kWidestRow * kHeight, MFD_ALLOW_SEALING, kAllSeals),
                   &buffer, kHeight, kWidestRow),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), kWidestRow);
}

TEST(CVPixelBufferImportTest, TellsOnceWhenItsLastReferenceGoes) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  int releases = 0;
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithMemoryFile(kCFAllocatorDefault, cache.get(), kWidth, kHeight,
                                              kCVPixelFormatType_32BGRA, kBytesPerRow, sealedFile(),
                                              &raw, [&releases] { ++releases; }),
            kCVReturnSuccess);
  Ref<CVPixelBuffer> buffer = Ref<CVPixelBuffer>::adopt(raw);
  Ref<CVPixelBuffer> kept = buffer;  // as a consumer keeping the picture past its sample buffer
  // The copy still holds the buffer here, so the callback must wait for the second reference to
  // go.
  buffer = nullptr;
  EXPECT_EQ(releases, 0);
  kept = nullptr;
  EXPECT_EQ(releases, 1);
}

// The descriptor is taken and closed even when there is no cache to import into.
TEST(CVPixelBufferImportTest, RefusesWithoutACache) {
  int fd = sealedFile();
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreateWithMemoryFile(kCFAllocatorDefault, nullptr, kWidth, kHeight,
                                              kCVPixelFormatType_32BGRA, kBytesPerRow, fd, &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(CVPixelBufferMappingCacheTest, TheSameFileAgainIsNotMappedAgain) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> first;
  ASSERT_EQ(import(cache.get(), sealedFile(), &first), kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(first.get(), kCVPixelBufferLock_ReadOnly);
  void* base = CVPixelBufferGetBaseAddress(first.get());
  // The address is kept only to be compared later. The mapping outlasts the unlock because both
  // the buffer and the cache hold it.
  CVPixelBufferUnlockBaseAddress(first.get(), kCVPixelBufferLock_ReadOnly);

  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  for (int frame = 0; frame < 10; ++frame) {
    // Each round sends a new descriptor number for the same file, so a hit has to come from the
    // file's identity and not from the number.
    int fd = again(*first);
    Ref<CVPixelBuffer> next;
    ASSERT_EQ(import(cache.get(), fd, &next), kCVReturnSuccess);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the cache already holds the file open";
    // A hit shares the mapping but not the buffer: each import makes an object of its own.
    EXPECT_NE(next, first);
    CVPixelBufferLockBaseAddress(next.get(), kCVPixelBufferLock_ReadOnly);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(next.get()), base);
    CVPixelBufferUnlockBaseAddress(next.get(), kCVPixelBufferLock_ReadOnly);
  }
  platform_testing::SystemCallCounts after = platform_testing::systemCallCounts();
  EXPECT_EQ(after.mmap, before.mmap);
  EXPECT_EQ(after.memfdCreate, before.memfdCreate);
  EXPECT_EQ(cache->count(), 1u);
}

TEST(CVPixelBufferMappingCacheTest, HitStillRefusesALayoutLargerThanTheFile) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> first;
  ASSERT_EQ(import(cache.get(), sealedFile(), &first), kCVReturnSuccess);
  Ref<CVPixelBuffer> taller;
  // Eight rows of 64 bytes need 512 bytes, but the file has 256. The size must be checked on a hit
  // as well, or the buffer would reach past the end of the mapping.
  EXPECT_EQ(import(cache.get(), again(*first), &taller, kHeight * 2), kCVReturnInvalidArgument);
  EXPECT_FALSE(taller);
}

TEST(CVPixelBufferMappingCacheTest, RemovedEntryIsMappedAgainAndItsBuffersStayValid) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> buffer;
  ASSERT_EQ(import(cache.get(), sealedFile(), &buffer), kCVReturnSuccess);
  CVPixelBufferMappingCacheRemove(cache.get(), buffer->memoryFileIdentity());
  EXPECT_EQ(cache->count(), 0u);
  CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
  // A new memory file reads as zeros. Reading its last byte shows that the whole mapping outlived
  // the removal, since the buffer holds it too.
  EXPECT_EQ(static_cast<const unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()))[kSize - 1],
            0);
  CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);

  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  Ref<CVPixelBuffer> again_;
  ASSERT_EQ(import(cache.get(), again(*buffer), &again_), kCVReturnSuccess);
  // The live buffer still has a mapping, but the cache no longer knows the file, so it must map it
  // once more.
  EXPECT_EQ(platform_testing::systemCallCounts().mmap, before.mmap + 1);
}

TEST(CVPixelBufferMappingCacheTest, KeepsTheMostRecentlyUsedFilesUpToItsCapacity) {
  Ref<CVPixelBufferMappingCache> cache = createCache(2);
  Ref<CVPixelBuffer> a, b, c, next;
  ASSERT_EQ(import(cache.get(), sealedFile(), &a), kCVReturnSuccess);
  ASSERT_EQ(import(cache.get(), sealedFile(), &b), kCVReturnSuccess);
  ASSERT_EQ(import(cache.get(), again(*a), &next), kCVReturnSuccess);  // a is the newest now
  ASSERT_EQ(import(cache.get(), sealedFile(), &c), kCVReturnSuccess);  // b goes
  EXPECT_EQ(cache->count(), 2u);

  // The entries are now a and c. They are asked for before b, because importing b into a full
  // cache pushes another file out and would spoil those two hits.
  std::uint64_t mapped = platform_testing::systemCallCounts().mmap;
  ASSERT_EQ(import(cache.get(), again(*a), &next), kCVReturnSuccess);
  ASSERT_EQ(import(cache.get(), again(*c), &next), kCVReturnSuccess);
  EXPECT_EQ(platform_testing::systemCallCounts().mmap, mapped);
  // The test still holds buffer b, yet that does not keep its entry: the extra mapping proves that
  // b had been evicted.
  ASSERT_EQ(import(cache.get(), again(*b), &next), kCVReturnSuccess);
  EXPECT_EQ(platform_testing::systemCallCounts().mmap, mapped + 1);
}

TEST(CVPixelBufferMappingCacheTest, ReleasingTheCacheUnmapsWhatNoBufferHolds) {
  Ref<CVPixelBufferMappingCache> cache = createCache(4);
  Ref<CVPixelBuffer> buffer;
  ASSERT_EQ(import(cache.get(), sealedFile(), &buffer), kCVReturnSuccess);
  // Only the number is noted, not a reference, so that it can be probed after its owners have
  // gone.
  int fd = buffer->memoryFileDescriptor();
  CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
  void* base = CVPixelBufferGetBaseAddress(buffer.get());
  CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
  struct stat file {};
  // The inode must be read while the descriptor is still open; it identifies the file once the
  // address may have been reused.
  ASSERT_EQ(fstat(fd, &file), 0);
  buffer = nullptr;
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the cache keeps the file";
  EXPECT_TRUE(mapsFile(base, file.st_ino));
  // With the buffer gone, the cache is the last holder, so this must close the file and unmap it.
  cache = nullptr;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(mapsFile(base, file.st_ino));
}

TEST(CVPixelBufferMappingCacheTest, NeedsACapacity) {
  // Starts non-null, so the check below proves that a refused creation clears the output.
  CVPixelBufferMappingCacheRef cache = reinterpret_cast<CVPixelBufferMappingCacheRef>(0x1);
  EXPECT_EQ(CVPixelBufferMappingCacheCreate(kCFAllocatorDefault, 0, &cache),
            kCVReturnInvalidArgument);
  EXPECT_EQ(cache, nullptr);
}

}  // namespace
