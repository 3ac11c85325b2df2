/*
 * Checks that times compare as fractions of value over timescale, and how they convert to seconds
 * and from host clock units.
 */
#include <gtest/gtest.h>

#include "CoreMedia/CoreMedia.h"
#include "support/CaseName.h"

namespace {

struct CompareCase {
  const char* name;
  CMTime a;
  CMTime b;
  int expected;
};

class CMTimeCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CMTimeCompareTest, OrdersByValueOverTimescale) {
  EXPECT_EQ(CMTimeCompare(GetParam().a, GetParam().b), GetParam().expected);
  // Swapping the arguments must flip the sign, so each row also covers the reverse order.
  EXPECT_EQ(CMTimeCompare(GetParam().b, GetParam().a), -GetParam().expected);
}

// 2/60 equals 1/30 although the numbers differ. In LargestValues cross-multiplying gives INT64_MAX
// × 2, which overflows a signed 64-bit integer, so a comparison done that way needs wider
// arithmetic. An invalid time sorts after a valid one.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CMTimeCompareTest,
    ::testing::Values(CompareCase{"Less", CMTimeMake(1, 60), CMTimeMake(1, 30), -1},
                      CompareCase{"EqualAcrossTimescales", CMTimeMake(2, 60), CMTimeMake(1, 30), 0},
                      CompareCase{"Greater", CMTimeMake(1, 1), CMTimeMake(1, 30), 1},
                      CompareCase{"LargestValues", CMTimeMake(INT64_MAX, 1),
                                  CMTimeMake(INT64_MAX, 2), 1},
                      CompareCase{"InvalidAfterValid", kCMTimeInvalid, CMTimeMake(1, 1), 1},
                      CompareCase{"BothInvalid", kCMTimeInvalid, kCMTimeInvalid, 0}),
    caseName);

TEST(CMTimeTest, SecondsAndHostTime) {
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(1, 30)), 1.0 / 30.0);
  // An invalid time yields 0.0 and not NaN, so the seconds alone cannot tell it from a real zero.
  EXPECT_EQ(CMTimeGetSeconds(kCMTimeInvalid), 0.0);
  CMTime host = CMClockMakeHostTimeFromSystemUnits(1'234'567'890'123ull);
  EXPECT_EQ(host.value, 1'234'567'890'123);
  EXPECT_EQ(host.timescale, 1'000'000'000);
  EXPECT_TRUE(CMTIME_IS_VALID(host));
}

}  // namespace
