/*
 * Checks the creation of video format descriptions and sample buffers, by status code and by what
 * the getters return. The helpers turn out-parameter calls into owning Refs; the sample tests then
 * build a pixel buffer, a description and a timing, and try to combine the three. The fault suite
 * runs three creating calls with an injected failure and expects an error status and no object.
 */
#include <gtest/gtest.h>

#include "CoreMedia/CoreMedia.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

Ref<CVPixelBuffer> makePixelBuffer(std::size_t width, std::size_t height) {
  CVPixelBufferRef raw = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr, &raw);
  return Ref<CVPixelBuffer>::adopt(raw);
}

Ref<CMFormatDescription> describe(CVPixelBuffer* buffer) {
  CMVideoFormatDescriptionRef raw = nullptr;
  // A function that returns a value cannot use the ASSERT macros, so a failure is recorded here
  // and the caller carries on with whatever raw holds.
  EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, buffer, &raw), noErr);
  return Ref<CMFormatDescription>::adopt(raw);
}

TEST(CMFormatDescriptionTest, VideoDescriptionCarriesCodecAndSize) {
  CMVideoFormatDescriptionRef raw = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1920,
                                           1080, nullptr, &raw),
            noErr);
  Ref<CMFormatDescription> description = Ref<CMFormatDescription>::adopt(raw);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(description.get()), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(description.get()).width, 1920);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(description.get()).height, 1080);
}

// The same raw serves both calls and is checked after each, so an object written despite an error
// would show.
TEST(CMFormatDescriptionTest, BadArgumentsGiveAnErrorStatus) {
  CMVideoFormatDescriptionRef raw = nullptr;
  EXPECT_NE(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 0, 1080,
                                           nullptr, &raw),
            noErr);
  EXPECT_EQ(raw, nullptr);
  EXPECT_NE(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, nullptr, &raw), noErr);
  EXPECT_EQ(raw, nullptr);
}

TEST(CMSampleBufferTest, HoldsTheImageBufferByReferenceWithItsTiming) {
  Ref<CVPixelBuffer> pixels = makePixelBuffer(64, 32);
  Ref<CMFormatDescription> description = describe(pixels.get());
  // The fields are duration, presentation time and decode time. Host unit 42 must come back as
  // value 42, and the invalid decode time must stay invalid.
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockMakeHostTimeFromSystemUnits(42), kCMTimeInvalid};
  CMSampleBufferRef raw = nullptr;
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                     description.get(), &timing, &raw),
            noErr);
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(raw);
  // Pointer equality shows that the sample refers to the very objects passed in and has made no
  // copies.
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample.get()), pixels.get());
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample.get()), description.get());
  EXPECT_EQ(CMSampleBufferGetDuration(sample.get()), CMTimeMake(1, 30));
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample.get()).value, 42);
  EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample.get())));

  Ref<NSNumber> mark = NSNumber::numberWithLongLong(7);
  CMSetAttachment(sample.get(), "frame", mark.get());
  EXPECT_EQ(CMGetAttachment(sample.get(), "frame"), mark.get());
  EXPECT_EQ(CMGetAttachment(sample.get(), "other"), nullptr);
}

TEST(CMSampleBufferTest, RefusesMissingPartsAndAMismatchedDescription) {
  Ref<CVPixelBuffer> pixels = makePixelBuffer(64, 32);
  // Only the width differs, 32 against 64, so the size alone has to trigger the format error.
  Ref<CMFormatDescription> otherSize = describe(makePixelBuffer(32, 32).get());
  CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeInvalid, kCMTimeInvalid};
  CMSampleBufferRef raw = nullptr;
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                     otherSize.get(), &timing, &raw),
            kCMSampleBufferError_InvalidMediaFormat);
  // The description matches here, which leaves the null timing as the only reason to refuse. Its
  // temporary Ref lives until the whole call has finished.
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                     describe(pixels.get()).get(), nullptr, &raw),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(raw, nullptr);
}

// The function string both arms the fault and picks the branch in the test, so it must match the
// call's name exactly.
struct FaultCase {
  const char* name;
  const char* function;
};

class CoreMediaFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CoreMediaFaultTest, InjectedFailureGivesAStatusAndNothing) {
  Ref<CVPixelBuffer> pixels = makePixelBuffer(8, 8);
  Ref<CMFormatDescription> description = describe(pixels.get());
  CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeInvalid, kCMTimeInvalid};
  // Arming comes after the inputs are built, because describe() itself calls
  // CMVideoFormatDescriptionCreateForImageBuffer and would use up that fault.
  platform_testing::failNextCall(GetParam().function);
  NSObject* made = nullptr;
  OSStatus status = noErr;
  std::string function = GetParam().function;
  if (function == "CMVideoFormatDescriptionCreate") {
    CMVideoFormatDescriptionRef raw = nullptr;
    status = CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 8, 8, nullptr, &raw);
    made = raw;
  } else if (function == "CMVideoFormatDescriptionCreateForImageBuffer") {
    CMVideoFormatDescriptionRef raw = nullptr;
    status = CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels.get(), &raw);
    made = raw;
  } else {
    // Any other name ends up here, so a new row for another function needs its own branch; without
    // one its fault stays armed and the last check fails.
    CMSampleBufferRef raw = nullptr;
    status = CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                      description.get(), &timing, &raw);
    made = raw;
  }
  EXPECT_NE(status, noErr);
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(platform_testing::takeFault(GetParam().function)) << "fault was not consumed";
}

INSTANTIATE_TEST_SUITE_P(
    Functions, CoreMediaFaultTest,
    ::testing::Values(FaultCase{"FormatDescription", "CMVideoFormatDescriptionCreate"},
                      FaultCase{"FormatDescriptionForImageBuffer",
                                "CMVideoFormatDescriptionCreateForImageBuffer"},
                      FaultCase{"SampleBuffer", "CMSampleBufferCreateReadyWithImageBuffer"}),
    caseName);

}  // namespace
