/*
 * Checks the limiter that thins camera frames to a negotiated rate, feeding it computed nanosecond
 * timestamps so that no case sleeps or reads a clock. Each test builds its own limiter, usually
 * sets a rate as a fraction, then calls admits() with times that never go back and looks at which
 * frames pass. The table-driven test counts passes over ten seconds; the others pin down single
 * decisions after a pause, a late frame or a change of rate.
 */
#include "CoreMediaIO/PipeWire/CMIOFrameRateLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/CaseName.h"

namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

struct RateCase {
  const char* name;
  std::uint32_t sourcePerSecond;  // frames the camera sends, evenly spaced
  std::int64_t jitterNs;          // every other frame this much late
  std::uint32_t negotiatedPerSecond;
  std::uint32_t expectedPerSecond;  // what passes in a second, give or take one
};

class FrameRateLimiterTest : public testing::TestWithParam<RateCase> {};

TEST_P(FrameRateLimiterTest, PassesNoMoreThanTheNegotiatedRateAndAllOfASlowerSource) {
  const RateCase& c = GetParam();
  CMIOFrameRateLimiter limiter;
  limiter.setRate(c.negotiatedPerSecond, 1);
  std::uint64_t startNs = 5 * kSecondNs;
  int passed = 0;
  int seconds = 10;
  for (std::uint64_t frame = 0; frame < std::uint64_t{c.sourcePerSecond} * seconds; ++frame) {
    // Multiplying before dividing keeps rounding from piling up: at 30 a second, frame 30 lands
    // exactly one second after the start. Jitter must stay below the frame interval to keep times
    // in order: 30 ms late, frame 1 comes at 63.3 ms and frame 2 at 66.7.
    std::uint64_t timeNs = startNs + frame * kSecondNs / c.sourcePerSecond +
                           (frame % 2 ? static_cast<std::uint64_t>(c.jitterNs) : 0);
    passed += limiter.admits(timeNs) ? 1 : 0;
  }
  // The slack of one covers the whole run, so 15 a second must give 149 to 151.
  EXPECT_LE(passed, static_cast<int>(c.expectedPerSecond) * seconds + 1);
  EXPECT_GE(passed, static_cast<int>(c.expectedPerSecond) * seconds - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FrameRateLimiterTest,
    testing::Values(RateCase{"SourceAtTheRate", 30, 0, 30, 30},
                    RateCase{"SourceAtTheRateWithJitter", 30, 6'000'000, 30, 30},
                    RateCase{"SourceAtTheRateWithJitterOfAlmostAFrame", 30, 30'000'000, 30, 30},
                    RateCase{"SourceSlowerThanTheRate", 30, 0, 60, 30},
                    RateCase{"SourceTwiceTheRate", 30, 0, 15, 15},
                    RateCase{"SourceTwiceTheRateWithJitter", 60, 3'000'000, 30, 30},
                    RateCase{"SourceMuchFasterThanOneASecond", 30, 0, 1, 1}),
    caseName);

TEST(FrameRateLimiterTest, WithoutARatePassesEverything) {
  CMIOFrameRateLimiter limiter;
  for (std::uint64_t timeNs = 0; timeNs < 100; ++timeNs) EXPECT_TRUE(limiter.admits(timeNs));
  // A zero numerator means no limit, the same as never setting a rate.
  limiter.setRate(0, 1);
  for (std::uint64_t timeNs = 0; timeNs < 100; ++timeNs) EXPECT_TRUE(limiter.admits(timeNs));
}

TEST(FrameRateLimiterTest, AfterAPauseTheNextFramesComeNoFasterThanTheRate) {
  CMIOFrameRateLimiter limiter;
  limiter.setRate(10, 1);
  EXPECT_TRUE(limiter.admits(0));
  // Two seconds of nothing, then a burst at 100 a second: no catching up.
  int passed = 0;
  // The burst lasts one second, so about 10 pass; credit for the pause would add some 20.
  for (std::uint64_t frame = 0; frame < 100; ++frame)
    passed += limiter.admits(2 * kSecondNs + frame * kSecondNs / 100) ? 1 : 0;
  EXPECT_LE(passed, 11);
  EXPECT_GE(passed, 9);
}

TEST(FrameRateLimiterTest, ALateFrameAndThePunctualOneAfterItBothPass) {
  CMIOFrameRateLimiter limiter;
  limiter.setRate(30, 1);
  std::uint64_t intervalNs = kSecondNs / 30;
  EXPECT_TRUE(limiter.admits(0));
  EXPECT_TRUE(limiter.admits(intervalNs + intervalNs * 3 / 4));  // three quarters late
  EXPECT_TRUE(limiter.admits(2 * intervalNs));                   // on time again
  EXPECT_TRUE(limiter.admits(3 * intervalNs));
  // One interval ahead of its booking is as early as a frame may come.
  EXPECT_FALSE(limiter.admits(3 * intervalNs + 1));
}

TEST(FrameRateLimiterTest, ANewRateStartsOver) {
  CMIOFrameRateLimiter limiter;
  limiter.setRate(1, 1);
  EXPECT_TRUE(limiter.admits(kSecondNs));
  EXPECT_TRUE(limiter.admits(kSecondNs + kSecondNs / 4));
  EXPECT_FALSE(limiter.admits(kSecondNs + kSecondNs / 2));
  limiter.setRate(30, 1);
  // The very time just refused now passes, so setRate() must forget earlier frames.
  EXPECT_TRUE(limiter.admits(kSecondNs + kSecondNs / 2));
}

}  // namespace
