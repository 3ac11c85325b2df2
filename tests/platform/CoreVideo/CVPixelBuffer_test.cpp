/*
 * Checks pixel buffers from creation to release: good and bad arguments, locking, the shared
 * memory file and its seals, the seed and an injected failure. Most tests get their buffer from
 * createBuffer, which checks the status and wraps the result in an owning Ref. The sharing tests
 * hand that buffer to importAsPeer, which maps the same memory file a second time through a
 * mapping cache. Pixel access keeps one order throughout: lock, take the base address, unlock with
 * the flags used to lock.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "CoreVideo/CoreVideo.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

// A status other than `expected` is recorded without stopping the test. When creation fails the
// returned Ref is empty, so callers check both outcomes by testing it as a bool.
Ref<CVPixelBuffer> createBuffer(std::size_t width, std::size_t height,
                                CVReturn expected = kCVReturnSuccess,
                                const NSDictionary* attributes = nullptr) {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                attributes, &raw),
            expected);
  // Create returns a reference the caller already owns. Retaining here instead of adopting would
  // leave one too many, and the buffer would never be destroyed.
  return Ref<CVPixelBuffer>::adopt(raw);
}

TEST(CVPixelBufferTest, DescribesItsLayout) {
  Ref<CVPixelBuffer> buffer = createBuffer(1920, 1080);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 1920u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 1080u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_32BGRA);
  // A row needs at least 1920 * 4 = 7680 bytes and may be padded. 7680 is 64 * 120, so this width
  // can meet the alignment with no padding.
  EXPECT_GE(CVPixelBufferGetBytesPerRow(buffer.get()), 1920u * 4);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()) % 64, 0u);
}

TEST(CVPixelBufferTest, LargestDimensionsAreServed) {
  EXPECT_TRUE(createBuffer(16384, 1));
  EXPECT_TRUE(createBuffer(1, 16384));
}

TEST(CVPixelBufferTest, BaseAddressOnlyWhileLocked) {
  Ref<CVPixelBuffer> buffer = createBuffer(3, 2);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  ASSERT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  // The only lock was given back above, so this unlock has no partner and must be reported, not
  // ignored.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument);
}

struct InvalidCase {
  const char* name;
  std::size_t width;
  std::size_t height;
  OSType format;
  CVReturn status;
};

class CVPixelBufferInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(CVPixelBufferInvalidTest, FailsWithAStatusAndNoBuffer) {
  const InvalidCase& c = GetParam();
  // A non-null value that is no buffer: the null check below passes only if the failing call
  // itself clears the output. It must never be dereferenced or released.
  CVPixelBufferRef raw = reinterpret_cast<CVPixelBufferRef>(0x1);
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, c.width, c.height, c.format, nullptr, &raw),
            c.status);
  EXPECT_EQ(raw, nullptr);
}

// SizeOverflows guards the arithmetic: the largest size_t times itself wraps round to 1, so an
// unchecked width * height * 4 would look like a 4-byte buffer. The last case keeps good
// dimensions, so that only the format can be refused.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CVPixelBufferInvalidTest,
    ::testing::Values(
        InvalidCase{"ZeroWidth", 0, 1080, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        InvalidCase{"ZeroHeight", 1920, 0, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        InvalidCase{"TooWide", 1u << 20, 1080, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        InvalidCase{"SizeOverflows", ~std::size_t{0}, ~std::size_t{0}, kCVPixelFormatType_32BGRA,
                    kCVReturnInvalidSize},
        InvalidCase{"UnservedPixelFormat", 1920, 1080, 0x79343230 /* 'y420' */,
                    kCVReturnInvalidPixelFormat}),
    caseName);

TEST(CVPixelBufferTest, AttributesMustAgreeWithTheArguments) {
  // Only the width varies; height and format match the arguments used below, so a refusal can come
  // from the width alone.
  auto attributes = [](std::int64_t width) {
    return make<NSDictionary>(NSDictionary::Storage{
        {std::string(kCVPixelBufferIOSurfacePropertiesKey), make<NSDictionary>()},
        {std::string(kCVPixelBufferPixelFormatTypeKey),
         NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
        {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(width)},
        {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithLongLong(1080)}});
  };
  EXPECT_TRUE(createBuffer(1920, 1080, kCVReturnSuccess, attributes(1920).get()));
  // Attributes may leave out size and format, and then there is nothing to contradict the
  // arguments.
  auto surfaceOnly = make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferIOSurfacePropertiesKey), make<NSDictionary>()}});
  EXPECT_TRUE(createBuffer(1920, 1080, kCVReturnSuccess, surfaceOnly.get()));
  // 1280 in the dictionary against 1920 in the argument: neither wins, the call fails.
  EXPECT_FALSE(createBuffer(1920, 1080, kCVReturnInvalidSize, attributes(1280).get()));
}

Ref<CVPixelBufferMappingCache> createMappingCache() {
  CVPixelBufferMappingCacheRef cache = nullptr;
  EXPECT_EQ(CVPixelBufferMappingCacheCreate(kCFAllocatorDefault, 4, &cache), kCVReturnSuccess);
  return Ref<CVPixelBufferMappingCache>::adopt(cache);
}

// `buffer`'s memory file as another process receives it: the same pixels, mapped again.
Ref<CVPixelBuffer> importAsPeer(CVPixelBuffer* buffer, CVPixelBufferMappingCache* cache) {
  CVPixelBufferRef peer = nullptr;
  // The import gets a duplicate descriptor, so the buffer's own stays open whatever happens to
  // this one. The row length is passed along because padding makes it impossible to derive from
  // the width.
  EXPECT_EQ(
      CVPixelBufferCreateWithMemoryFile(
          kCFAllocatorDefault, cache, buffer->width(), buffer->height(), kCVPixelFormatType_32BGRA,
          buffer->bytesPerRow(), fcntl(buffer->memoryFileDescriptor(), F_DUPFD_CLOEXEC, 0), &peer),
      kCVReturnSuccess);
  return Ref<CVPixelBuffer>::adopt(peer);
}

TEST(CVPixelBufferTest, PixelsAreSharedThroughTheMemoryFile) {
  Ref<CVPixelBuffer> buffer = createBuffer(16, 4);
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  // dataSize() is the size of the whole file, row padding included, so the last byte compared
  // below has been written too.
  std::memset(CVPixelBufferGetBaseAddress(buffer.get()), 0xAB, buffer->dataSize());
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);

  Ref<CVPixelBufferMappingCache> cache = createMappingCache();
  Ref<CVPixelBuffer> peer = importAsPeer(buffer.get(), cache.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->memoryFileIdentity(), buffer->memoryFileIdentity());
  CVPixelBufferLockBaseAddress(peer.get(), kCVPixelBufferLock_ReadOnly);
  auto* bytes = static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(peer.get()));
  EXPECT_NE(bytes, CVPixelBufferGetBaseAddress(buffer.get()));
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(bytes[peer->dataSize() - 1], 0xAB);
  CVPixelBufferUnlockBaseAddress(peer.get(), kCVPixelBufferLock_ReadOnly);
}

TEST(CVPixelBufferTest, MemoryFileIsSealedAgainstResizingAndWritesByOthers) {
  Ref<CVPixelBuffer> buffer = createBuffer(16, 4);
  int fd = buffer->memoryFileDescriptor();
  // F_SEAL_FUTURE_WRITE refuses new writable mappings and write calls but leaves existing mappings
  // writable, so the maker has to map the file before sealing it. F_SEAL_SEAL then freezes the
  // set.
  EXPECT_EQ(fcntl(fd, F_GET_SEALS),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
  // Whoever gets the file can map it to read, never to write, nor write it.
  EXPECT_EQ(mmap(nullptr, buffer->dataSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
            MAP_FAILED);
  EXPECT_EQ(write(fd, "x", 1), -1);
  void* reading = mmap(nullptr, buffer->dataSize(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(reading, MAP_FAILED);
  EXPECT_NE(mprotect(reading, buffer->dataSize(), PROT_READ | PROT_WRITE), 0);
  munmap(reading, buffer->dataSize());
  // The maker still writes through its own mapping.
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()))[0] = 0x5A;
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Each size seal stops one direction, so both are tried. If the file could shrink, a process
  // reading its mapping past the new end would get SIGBUS.
  EXPECT_NE(ftruncate(fd, 0), 0);
  EXPECT_NE(ftruncate(fd, static_cast<off_t>(buffer->dataSize()) * 2), 0);
  EXPECT_NE(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<std::size_t>(status.st_size), buffer->dataSize());
}

TEST(CVPixelBufferTest, TheSeedMovesOnWhenAWriterUnlocksAndOnlyThen) {
  Ref<CVPixelBuffer> buffer = createBuffer(16, 4);
  std::optional<std::uint32_t> drawn = buffer->seed();
  // Without a value here, the equality checks below could pass by comparing two empty optionals.
  ASSERT_TRUE(drawn);
  CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
  CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(buffer->seed(), drawn) << "reading changed the seed";
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  EXPECT_EQ(buffer->seed(), drawn) << "the writer has not finished";
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  EXPECT_NE(buffer->seed(), drawn);
}

TEST(CVPixelBufferTest, PixelsFromAnotherProcessHaveNoSeed) {
  Ref<CVPixelBuffer> buffer = createBuffer(16, 4);
  Ref<CVPixelBufferMappingCache> cache = createMappingCache();
  Ref<CVPixelBuffer> peer = importAsPeer(buffer.get(), cache.get());
  ASSERT_TRUE(peer);
  // The import decides this, not who really wrote: the peer has no seed even though both buffers
  // live in this process.
  EXPECT_FALSE(peer->seed()) << "the other process writes without this one knowing";
}

TEST(CVPixelBufferTest, ReleaseClosesTheMemoryFile) {
  Ref<CVPixelBuffer> buffer = createBuffer(8, 8);
  int fd = buffer->memoryFileDescriptor();
  ASSERT_NE(fcntl(fd, F_GETFD), -1);
  buffer = nullptr;
  // Descriptor numbers are reused, so nothing may open a file between the release and this check.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(CVPixelBufferTest, InjectedFailureFailsOnlyTheNextCall) {
  platform_testing::failNextCall("CVPixelBufferCreate");
  // createBuffer makes a single create call, which uses up the armed failure.
  EXPECT_FALSE(createBuffer(8, 8, kCVReturnAllocationFailed));
  EXPECT_TRUE(createBuffer(8, 8));
}

}  // namespace
