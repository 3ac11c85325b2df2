/*
 * Pins the camera's three frame durations: each is one tick of its timescale, so the asserted
 * order is 1/60 s, then 1/30 s, then 1 s.
 */
#include "VelmCamera.h"

#include <gtest/gtest.h>

TEST(VelmCameraTest, ReportedFrameDurationLiesInsideTheFormatsRange) {
  // CMTimeCompare gives a negative result when the first time is the shorter one.
  EXPECT_LT(CMTimeCompare(VelmCamera::minFrameDuration, VelmCamera::placeholderFrameDuration), 0);
  EXPECT_LT(CMTimeCompare(VelmCamera::placeholderFrameDuration, VelmCamera::maxFrameDuration), 0);
  for (CMTime time : {VelmCamera::minFrameDuration, VelmCamera::maxFrameDuration,
                      VelmCamera::placeholderFrameDuration}) {
    EXPECT_TRUE(CMTIME_IS_VALID(time));
    EXPECT_EQ(time.epoch, 0);
    EXPECT_EQ(time.value, 1);
  }
  EXPECT_EQ(VelmCamera::minFrameDuration.timescale, 60);
  EXPECT_EQ(VelmCamera::maxFrameDuration.timescale, 1);
  EXPECT_EQ(VelmCamera::placeholderFrameDuration.timescale, 30);
}
