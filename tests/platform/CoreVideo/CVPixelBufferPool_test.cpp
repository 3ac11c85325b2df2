/*
 * Exercises a pool that makes pixel buffers in sealed memory files, takes them back when their
 * last reference goes and hands them out again. The tests follow a buffer through that cycle by
 * its file identity, its address, the idle count and the number of files created, and probe
 * descriptors to see when memory is freed. They also cover buffers that outlive the pool, threads
 * sharing it, and a threshold that stops the pool from making new buffers. Tables at the end list
 * which attributes are accepted and which are refused, and with what status.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CoreVideo/CoreVideo.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"
#include "testing/SystemCallCounts.h"

namespace {

// Holds just the three attributes these tests vary. The sizes are 64-bit and unchecked, so a test
// can ask for zero or huge dimensions and leave the refusal to the pool.
Ref<NSDictionary> layout(std::uint64_t width, std::uint64_t height,
                         OSType format = kCVPixelFormatType_32BGRA) {
  return make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPixelFormatTypeKey), NSNumber::numberWithUnsignedInt(format)},
      {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithUnsignedLongLong(width)},
      {std::string(kCVPixelBufferHeightKey), NSNumber::numberWithUnsignedLongLong(height)}});
}

// Takes any object rather than a number, so that a string can be passed to provoke a refusal.
Ref<NSDictionary> minimumCount(Ref<NSObject> count) {
  return make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPoolMinimumBufferCountKey), std::move(count)}});
}

Ref<CVPixelBufferPool> createPool(std::uint64_t minimum, std::uint64_t width = 64,
                                  std::uint64_t height = 16) {
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(
      CVPixelBufferPoolCreate(kCFAllocatorDefault,
                              minimumCount(NSNumber::numberWithUnsignedLongLong(minimum)).get(),
                              layout(width, height).get(), &pool),
      kCVReturnSuccess);
  return Ref<CVPixelBufferPool>::adopt(pool);
}

// Returns an owned buffer; dropping the last reference gives it back to the pool, if that still
// exists. A failure is reported but does not stop the test, so the result may be empty.
Ref<CVPixelBuffer> take(CVPixelBufferPool* pool) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer),
            kCVReturnSuccess);
  return Ref<CVPixelBuffer>::adopt(buffer);
}

TEST(CVPixelBufferPoolTest, BuffersHaveThePoolsLayoutAndSealedMemory) {
  Ref<CVPixelBufferPool> pool = createPool(0, 1920, 1080);
  Ref<CVPixelBuffer> buffer = take(pool.get());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 1920u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 1080u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_32BGRA);
  // Rows carry no padding at this width: 1920 * 4 = 7680 bytes.
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 1920u * 4);
  EXPECT_TRUE(buffer->writable());
  // Compares the whole set, so an extra seal would fail as well as a missing one. The buffer can
  // still be written because F_SEAL_FUTURE_WRITE spares a writable mapping made before it.
  EXPECT_EQ(fcntl(buffer->memoryFileDescriptor(), F_GET_SEALS),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
}

TEST(CVPixelBufferPoolTest, ReleasedBufferComesBackWithItsMemoryAndNoNewFile) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  Ref<CVPixelBuffer> first = take(pool.get());
  CVPixelBufferLockBaseAddress(first.get(), 0);
  void* memory = CVPixelBufferGetBaseAddress(first.get());
  // A mark to look for later: the pool hands memory back as it was left, so new users must not
  // expect it to be cleared.
  static_cast<unsigned char*>(memory)[0] = 0x5A;
  CVPixelBufferUnlockBaseAddress(first.get(), 0);
  // Copied before the release, since the buffer cannot be asked afterwards.
  CVMemoryFileIdentity identity = first->memoryFileIdentity();
  first = nullptr;
  // The pool started with no minimum, so this one idle buffer must be the one just released.
  EXPECT_EQ(pool->idleBufferCount(), 1u);

  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  Ref<CVPixelBuffer> again = take(pool.get());
  platform_testing::SystemCallCounts after = platform_testing::systemCallCounts();
  EXPECT_EQ(after.memfdCreate, before.memfdCreate);
  EXPECT_EQ(after.mmap, before.mmap);
  EXPECT_EQ(again->memoryFileIdentity(), identity);
  CVPixelBufferLockBaseAddress(again.get(), kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(again.get()), memory);
  EXPECT_EQ(static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(again.get()))[0], 0x5A);
  CVPixelBufferUnlockBaseAddress(again.get(), kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(pool->idleBufferCount(), 0u);
}

TEST(CVPixelBufferPoolTest, HeldBuffersAreNeverHandedOutTwice) {
  Ref<CVPixelBufferPool> pool = createPool(2);
  std::vector<Ref<CVPixelBuffer>> held;
  // One more than the minimum of two, so the pool has to both hand out its prepared buffers and
  // make another.
  for (int i = 0; i < 3; ++i) held.push_back(take(pool.get()));
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Running j only up to i compares each pair once and no buffer with itself.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(held[i]->memoryFileIdentity(), held[j]->memoryFileIdentity()) << i << " and " << j;
    }
  }
}

TEST(CVPixelBufferPoolTest, MinimumBufferCountIsMadeUpFrontSoASteadyFeedMakesNoFiles) {
  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  Ref<CVPixelBufferPool> pool = createPool(3);
  EXPECT_EQ(pool->idleBufferCount(), 3u);
  platform_testing::SystemCallCounts created = platform_testing::systemCallCounts();
  EXPECT_EQ(created.memfdCreate - before.memfdCreate, 3u);

  // Three frames in flight at a time, frame after frame.
  std::vector<Ref<CVPixelBuffer>> inFlight;
  for (int frame = 0; frame < 100; ++frame) {
    inFlight.push_back(take(pool.get()));
    // Dropping the oldest at three leaves two held, and the next take makes three again. The
    // pool's minimum of three therefore covers the whole loop without another file.
    if (inFlight.size() == 3) inFlight.erase(inFlight.begin());
  }
  platform_testing::SystemCallCounts after = platform_testing::systemCallCounts();
  EXPECT_EQ(after.memfdCreate, created.memfdCreate);
  EXPECT_EQ(after.mmap, created.mmap);
}

TEST(CVPixelBufferPoolTest, BufferOutlivesItsPoolAndFreesItsMemory) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  Ref<CVPixelBuffer> buffer = take(pool.get());
  int fd = buffer->memoryFileDescriptor();
  // The pool goes while the buffer is still out, so the buffer has to keep its memory by itself.
  pool = nullptr;
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  // Writing the last byte touches the far end of the memory, which would fault if the pool had
  // unmapped it.
  static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()))[buffer->dataSize() - 1] =
      1;
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  buffer = nullptr;
  // With no pool to return to, the released buffer must close its file rather than stay idle
  // somewhere.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(CVPixelBufferPoolTest, ReleasingThePoolFreesItsIdleMemory) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  // The temporary buffer is released at the end of this statement, so the descriptor now belongs
  // to an idle buffer in the pool. The next check confirms that the pool keeps it open.
  int fd = take(pool.get())->memoryFileDescriptor();
  ASSERT_NE(fcntl(fd, F_GETFD), -1);
  pool = nullptr;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(CVPixelBufferPoolTest, ThreadsSharingAPoolNeverGetTheSameBufferAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  Ref<CVPixelBufferPool> pool = createPool(0);
  std::uint64_t filesBefore = platform_testing::systemCallCounts().memfdCreate;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own mark from 1 to 4, copied at creation because t changes in the loop;
    // everything else is shared by reference.
    threads.emplace_back([&, mark = static_cast<unsigned char>(t + 1)] {
      for (int round = 0; round < kRounds; ++round) {
        Ref<CVPixelBuffer> buffer = take(pool.get());
        CVPixelBufferLockBaseAddress(buffer.get(), 0);
        // Volatile makes the compiler really read the bytes back instead of assuming they still
        // hold what was just written, which would hide a clash.
        auto* bytes =
            static_cast<volatile unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()));
        // Fills the buffer first and checks it afterwards, which leaves time for another thread
        // with the same memory to overwrite the mark.
        for (std::size_t i = 0; i < 64; ++i) bytes[i] = mark;
        for (std::size_t i = 0; i < 64; ++i) {
          if (bytes[i] != mark) clashes.fetch_add(1);
        }
        CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  // Each of the four threads holds one buffer at a time, so at most four are needed at once. More
  // files would mean that idle buffers were passed over.
  EXPECT_LE(platform_testing::systemCallCounts().memfdCreate - filesBefore,
            static_cast<std::uint64_t>(kThreads));
}

TEST(CVPixelBufferPoolTest, BuffersReleasedOnOtherThreadsWhileThePoolGoes) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  std::vector<Ref<CVPixelBuffer>> held;
  for (int i = 0; i < 8; ++i) held.push_back(take(pool.get()));
  std::vector<int> fds;
  // The numbers are collected before the references are moved into the threads, while the buffers
  // can still be reached.
  for (const Ref<CVPixelBuffer>& buffer : held) fds.push_back(buffer->memoryFileDescriptor());
  std::vector<std::thread> releasers;
  for (Ref<CVPixelBuffer>& buffer : held) {
    // Moving the reference into the thread makes that thread the last owner, so the release really
    // happens there.
    releasers.emplace_back([buffer = std::move(buffer)]() mutable { buffer = nullptr; });
  }
  // Runs while the threads may still be releasing. A buffer may come back before, during or after
  // the end of the pool, and its file has to be closed in each case.
  pool = nullptr;
  for (std::thread& releaser : releasers) releaser.join();
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "memory of fd " << fd << " was kept";
}

TEST(CVPixelBufferPoolTest, InjectedFailureFailsOnlyTheNextBuffer) {
  // The minimum of one leaves an idle buffer ready, so the failure below can only come from the
  // injection.
  Ref<CVPixelBufferPool> pool = createPool(1);
  platform_testing::failNextCall("CVPixelBufferPoolCreatePixelBuffer");
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool.get(), &buffer),
            kCVReturnPoolAllocationFailed);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(take(pool.get()));
}

// Wraps the value for the auxiliary attributes of a single request. The limit belongs to that
// request and not to the pool, and a value of another type can be passed to test the refusal.
Ref<NSDictionary> allocationThreshold(Ref<NSObject> threshold) {
  return make<NSDictionary>(NSDictionary::Storage{
      {std::string(kCVPixelBufferPoolAllocationThresholdKey), std::move(threshold)}});
}

TEST(CVPixelBufferPoolTest, AtItsThresholdAPoolHandsOutWhatComesBackAndMakesNothing) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  Ref<NSDictionary> two = allocationThreshold(NSNumber::numberWithLongLong(2));
  // Hands out raw references, so whatever it returns has to be released by hand.
  auto takeWithin = [&](CVPixelBufferRef* out) {
    return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool.get(),
                                                               two.get(), out);
  };
  CVPixelBufferRef first = nullptr;
  CVPixelBufferRef second = nullptr;
  ASSERT_EQ(takeWithin(&first), kCVReturnSuccess);
  ASSERT_EQ(takeWithin(&second), kCVReturnSuccess);
  // Read before the release, because afterwards this test no longer owns the buffer.
  CVMemoryFileIdentity released = first->memoryFileIdentity();
  CVPixelBufferRelease(first);

  CVPixelBufferRef again = nullptr;
  ASSERT_EQ(takeWithin(&again), kCVReturnSuccess) << "an idle buffer is not a new one";
  EXPECT_EQ(again->memoryFileIdentity(), released);
  platform_testing::SystemCallCounts before = platform_testing::systemCallCounts();
  CVPixelBufferRef beyond = reinterpret_cast<CVPixelBufferRef>(0x1);
  // Both buffers are out again, so this request would need a third one and goes past the limit of
  // two. The unchanged file count below shows that it is refused before any memory is made.
  EXPECT_EQ(takeWithin(&beyond), kCVReturnWouldExceedAllocationThreshold);
  EXPECT_EQ(beyond, nullptr);
  EXPECT_EQ(platform_testing::systemCallCounts().memfdCreate, before.memfdCreate);
  EXPECT_TRUE(take(pool.get())) << "without the threshold the pool still grows";
  CVPixelBufferRelease(again);
  CVPixelBufferRelease(second);
}

// While it lives, this process may make no file bigger than nothing, so that the memory of
// a new buffer cannot be sized.
class NoRoomForFiles {
 public:
  NoRoomForFiles() {
    // Growing a file past the limit raises SIGXFSZ, which ends the process by default. Ignoring it
    // turns this into an error from the call, so it must be in place before the limit drops.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit none = previous_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without privileges.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoRoomForFiles() {
    // Undone in reverse, so that the signal is still ignored until the limit is back.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

// With a threshold of one, a failed buffer that was still counted would use up the only place, and
// the second request would be refused for the threshold instead of succeeding.
TEST(CVPixelBufferPoolTest, ABufferWhoseMemoryFailedLeavesItsPlaceUnderTheThreshold) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  Ref<NSDictionary> one = allocationThreshold(NSNumber::numberWithLongLong(1));
  CVPixelBufferRef buffer = nullptr;
  {
    // The inner scope ends before the second request, so that one can size its memory again.
    NoRoomForFiles noRoom;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool.get(),
                                                                  one.get(), &buffer),
              kCVReturnPoolAllocationFailed);
  }
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool.get(),
                                                                one.get(), &buffer),
            kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
}

struct ThresholdCase {
  const char* name;
  std::size_t held;  // buffers of the pool held when the next one is asked for
  // May be null, which stands for a request without auxiliary attributes.
  Ref<NSDictionary> auxAttributes;
  CVReturn status;
};

class CVPixelBufferPoolThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(CVPixelBufferPoolThresholdTest, GrowsOnlyBelowTheThreshold) {
  Ref<CVPixelBufferPool> pool = createPool(0);
  std::vector<Ref<CVPixelBuffer>> held;
  // Taken without a threshold, so a case can hold more buffers than its own limit allows.
  for (std::size_t i = 0; i < GetParam().held; ++i) held.push_back(take(pool.get()));
  CVPixelBufferRef next = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
                kCFAllocatorDefault, pool.get(), GetParam().auxAttributes.get(), &next),
            GetParam().status);
  // Ties the output to the status: a buffer comes with success and with nothing else.
  EXPECT_EQ(next != nullptr, GetParam().status == kCVReturnSuccess);
  // The refused cases arrive here with null, which the release accepts.
  CVPixelBufferRelease(next);
}

// The limit is reached when as many buffers exist as it allows: with a threshold of 2, one held
// buffer leaves room and two do not. The case with the string holds no buffers, so only the type
// of its value can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    AuxAttributes, CVPixelBufferPoolThresholdTest,
    ::testing::Values(
        ThresholdCase{"BelowIt", 1, allocationThreshold(NSNumber::numberWithLongLong(2)),
                      kCVReturnSuccess},
        ThresholdCase{"AtIt", 2, allocationThreshold(NSNumber::numberWithLongLong(2)),
                      kCVReturnWouldExceedAllocationThreshold},
        ThresholdCase{"PastIt", 3, allocationThreshold(NSNumber::numberWithLongLong(1)),
                      kCVReturnWouldExceedAllocationThreshold},
        ThresholdCase{"NoThreshold", 2, make<NSDictionary>(), kCVReturnSuccess},
        ThresholdCase{"NoAuxAttributes", 2, nullptr, kCVReturnSuccess},
        ThresholdCase{"ThresholdNotANumber", 0, allocationThreshold(make<NSString>("two")),
                      kCVReturnInvalidArgument}),
    caseName);

struct AcceptedPoolCase {
  const char* name;
  Ref<NSDictionary> poolAttributes;
  // The number of buffers expected to be waiting before the first one is asked for.
  std::size_t idleBuffers;
};

class CVPixelBufferPoolAttributesTest : public ::testing::TestWithParam<AcceptedPoolCase> {};

TEST_P(CVPixelBufferPoolAttributesTest, MakesTheMinimumUpFront) {
  CVPixelBufferPoolRef pool = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, GetParam().poolAttributes.get(),
                                    layout(64, 16).get(), &pool),
            kCVReturnSuccess);
  EXPECT_EQ(pool->idleBufferCount(), GetParam().idleBuffers);
  CVPixelBufferPoolRelease(pool);
}

// Null attributes, a missing count and a count of zero all mean that nothing is made in advance.
// 64 is the largest minimum accepted; the refusals below include 65.
INSTANTIATE_TEST_SUITE_P(
    Attributes, CVPixelBufferPoolAttributesTest,
    ::testing::Values(
        AcceptedPoolCase{"NoPoolAttributes", nullptr, 0},
        AcceptedPoolCase{"NoMinimumBufferCount", make<NSDictionary>(), 0},
        AcceptedPoolCase{"MinimumOfNone", minimumCount(NSNumber::numberWithLongLong(0)), 0},
        AcceptedPoolCase{"LargestMinimum", minimumCount(NSNumber::numberWithLongLong(64)), 64}),
    caseName);

struct PoolAttributesCase {
  const char* name;
  Ref<NSDictionary> poolAttributes;
  Ref<NSDictionary> pixelBufferAttributes;
  CVReturn status;
};

class CVPixelBufferPoolCreateTest : public ::testing::TestWithParam<PoolAttributesCase> {};

TEST_P(CVPixelBufferPoolCreateTest, RefusesWithAStatusAndNoPool) {
  const PoolAttributesCase& c = GetParam();
  // A non-null start value, so that the null check below fails if a refusal leaves the output
  // untouched.
  CVPixelBufferPoolRef pool = reinterpret_cast<CVPixelBufferPoolRef>(0x1);
  EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, c.poolAttributes.get(),
                                    c.pixelBufferAttributes.get(), &pool),
            c.status);
  EXPECT_EQ(pool, nullptr);
}

// The cases tell apart which dictionary is at fault: a missing height makes the buffer attributes
// invalid, a present but impossible size or format has a status of its own, and a bad minimum
// count is blamed on the pool attributes. HugeHeight asks for 1 << 20 = 1048576 rows.
INSTANTIATE_TEST_SUITE_P(
    Attributes, CVPixelBufferPoolCreateTest,
    ::testing::Values(
        PoolAttributesCase{"NoPixelBufferAttributes", nullptr, nullptr,
                           kCVReturnInvalidPixelBufferAttributes},
        PoolAttributesCase{
            "NoHeight", nullptr,
            make<NSDictionary>(NSDictionary::Storage{
                {std::string(kCVPixelBufferPixelFormatTypeKey),
                 NSNumber::numberWithUnsignedInt(kCVPixelFormatType_32BGRA)},
                {std::string(kCVPixelBufferWidthKey), NSNumber::numberWithLongLong(64)}}),
            kCVReturnInvalidPixelBufferAttributes},
        PoolAttributesCase{"OtherPixelFormat", nullptr, layout(64, 16, 0x79343230 /* 'y420' */),
                           kCVReturnInvalidPixelFormat},
        PoolAttributesCase{"ZeroWidth", nullptr, layout(0, 16), kCVReturnInvalidSize},
        PoolAttributesCase{"HugeHeight", nullptr, layout(64, 1u << 20), kCVReturnInvalidSize},
        PoolAttributesCase{"MinimumCountNotANumber", minimumCount(make<NSString>("four")),
                           layout(64, 16), kCVReturnInvalidPoolAttributes},
        PoolAttributesCase{"MinimumCountTooLarge",
                           minimumCount(NSNumber::numberWithUnsignedLongLong(65)), layout(64, 16),
                           kCVReturnInvalidPoolAttributes}),
    caseName);

}  // namespace
