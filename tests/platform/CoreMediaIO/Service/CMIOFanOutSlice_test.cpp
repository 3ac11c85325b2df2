/*
 * Checks against the running kernel that a thread's time slice follows the number of consumers its
 * frames go to: short for several, the usual one again for a single consumer. Each test body runs
 * on a new thread, so a changed slice, nice value or policy ends with that thread and cannot reach
 * the next test. fitThisThread makes the change and schedulingOfThisThread reads back what the
 * kernel holds.
 */
#include "CoreMediaIO/Service/CMIOFanOutSlice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/ThreadSlices.h"

namespace {

using cmio_fan_out_slice::schedulingOfThisThread;

// Runs `check` on a thread of its own, whose slice the test may change.
void onAFreshThread(const std::function<void()>& check) { std::thread(check).join(); }

class CMIOFanOutSliceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::kernelKeepsSlicesOfAThreadsOwn())
      GTEST_SKIP() << "this kernel has no time slices of a thread's own";
  }
};

TEST_F(CMIOFanOutSliceTest, IsShortWhileFramesGoToSeveralConsumersAndTheUsualOneOtherwise) {
  onAFreshThread([] {
    const std::uint64_t usual = schedulingOfThisThread()->runtime;
    // If the usual slice equalled the short one, the checks below could not tell a change from
    // none.
    ASSERT_NE(usual, cmio_fan_out_slice::kSliceNs);
    cmio_fan_out_slice::fitThisThread(2);
    EXPECT_EQ(schedulingOfThisThread()->runtime, cmio_fan_out_slice::kSliceNs);
    cmio_fan_out_slice::fitThisThread(0);
    EXPECT_EQ(schedulingOfThisThread()->runtime, cmio_fan_out_slice::kSliceNs)
        << "a frame that went to nobody changes nothing";
    cmio_fan_out_slice::fitThisThread(1);
    EXPECT_EQ(schedulingOfThisThread()->runtime, usual);
  });
}

// Written only when the fan-out changes, not for every frame: a slice set behind its back
// stays until then.
TEST_F(CMIOFanOutSliceTest, TheSameFanOutAgainWritesNothing) {
  onAFreshThread([] {
    cmio_fan_out_slice::fitThisThread(2);
    // Going to two and back leaves one consumer as the last fan-out seen, so the later call with 1
    // is a repeat.
    cmio_fan_out_slice::fitThisThread(1);
    std::optional<cmio_fan_out_slice::ThreadScheduling> scheduling = schedulingOfThisThread();
    scheduling->runtime = 2 * cmio_fan_out_slice::kSliceNs;
    // Pid 0 means the calling thread.
    ASSERT_EQ(syscall(SYS_sched_setattr, 0, &*scheduling, 0), 0);
    cmio_fan_out_slice::fitThisThread(1);
    EXPECT_EQ(schedulingOfThisThread()->runtime, 2 * cmio_fan_out_slice::kSliceNs);
  });
}

TEST_F(CMIOFanOutSliceTest, LeavesTheThreadsNiceValueAndPolicyAlone) {
  onAFreshThread([] {
    // Linux keeps nice values per thread, so the thread's own id leaves the rest of the test
    // program alone.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5), 0);
    const std::uint32_t policy = schedulingOfThisThread()->policy;
    cmio_fan_out_slice::fitThisThread(3);
    std::optional<cmio_fan_out_slice::ThreadScheduling> fanningOut = schedulingOfThisThread();
    EXPECT_EQ(fanningOut->nice, 5);
    EXPECT_EQ(fanningOut->policy, policy);
    cmio_fan_out_slice::fitThisThread(1);
    EXPECT_EQ(schedulingOfThisThread()->nice, 5);
  });
}

TEST_F(CMIOFanOutSliceTest, ABatchThreadGetsTheSliceToo) {
  onAFreshThread([] {
    // SCHED_BATCH accepts only a static priority of 0.
    sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &none), 0);
    cmio_fan_out_slice::fitThisThread(2);
    EXPECT_EQ(schedulingOfThisThread()->runtime, cmio_fan_out_slice::kSliceNs);
    EXPECT_EQ(schedulingOfThisThread()->policy, static_cast<std::uint32_t>(SCHED_BATCH));
  });
}

}  // namespace
