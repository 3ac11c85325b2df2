/*
 * Converts, compares and stores times held as a value divided by a timescale. The valid flag comes
 * first: conversion to seconds and comparison look at it before any arithmetic. The dictionary
 * pair shares the four keys below, so a time written by CMTimeCopyAsDictionary can be read back by
 * CMTimeMakeFromDictionary.
 */
#include "CoreMedia/CoreMedia.h"

namespace {
constexpr const char* kValueKey = "value";
constexpr const char* kTimescaleKey = "timescale";
constexpr const char* kFlagsKey = "flags";
constexpr const char* kEpochKey = "epoch";
}  // namespace

double CMTimeGetSeconds(CMTime time) {
  // The timescale check keeps the division from yielding infinity or NaN.
  if (!CMTIME_IS_VALID(time) || time.timescale == 0) return 0.0;
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

std::int32_t CMTimeCompare(CMTime a, CMTime b) {
  bool aValid = CMTIME_IS_VALID(a);
  bool bValid = CMTIME_IS_VALID(b);
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? -1 : 1);
  // A different epoch settles the order alone; value and timescale are not looked at.
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Cross-multiply in 128 bits so that no pair of valid times overflows.
  __extension__ using Wide = __int128;
  // 1/30 against 2/60 gives 1 * 60 and 2 * 30, both 60, so the times are equal.
  Wide left = static_cast<Wide>(a.value) * b.timescale;
  Wide right = static_cast<Wide>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

bool operator==(CMTime a, CMTime b) { return CMTimeCompare(a, b) == 0; }

CMTime CMClockMakeHostTimeFromSystemUnits(std::uint64_t hostTime) {
  // 1,500,000,000 units become 1.5 seconds.
  return CMTimeMake(static_cast<CMTimeValue>(hostTime), 1'000'000'000);
}

NSDictionary* CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef) {
  return new NSDictionary(NSDictionary::Storage{
      {kValueKey, NSNumber::numberWithLongLong(time.value)},
      {kTimescaleKey, NSNumber::numberWithLongLong(time.timescale)},
      {kFlagsKey, NSNumber::numberWithUnsignedInt(time.flags)},
      {kEpochKey, NSNumber::numberWithLongLong(time.epoch)}});
}

CMTime CMTimeMakeFromDictionary(const NSDictionary* dictionary) {
  if (!dictionary) return kCMTimeInvalid;
  auto* value = dictionary->objectForKeyAs<NSNumber>(kValueKey);
  auto* timescale = dictionary->objectForKeyAs<NSNumber>(kTimescaleKey);
  auto* flags = dictionary->objectForKeyAs<NSNumber>(kFlagsKey);
  auto* epoch = dictionary->objectForKeyAs<NSNumber>(kEpochKey);
  // One missing field is enough to reject the whole dictionary.
  if (!value || !timescale || !flags || !epoch) return kCMTimeInvalid;
  return CMTime{value->longLongValue(), static_cast<CMTimeScale>(timescale->longLongValue()),
                static_cast<CMTimeFlags>(flags->unsignedLongLongValue()), epoch->longLongValue()};
}
