/*
 * Checks that identifiers parse from hyphenated hexadecimal text in either case, print in upper
 * case and are random when made without text.
 */
#include "Foundation/NSUUID.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct ParseCase {
  const char* name;
  const char* text;
  bool parses;
};

class NSUUIDParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NSUUIDParseTest, ParsesOnlyTheCanonicalForm) {
  Ref<NSUUID> uuid = NSUUID::fromString(GetParam().text);
  EXPECT_EQ(static_cast<bool>(uuid), GetParam().parses);
}

// MisplacedHyphen, NotHex and Braced all have the proper 36 characters, so a length check alone
// would let them through; hyphen positions and digits must be checked as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, NSUUIDParseTest,
    ::testing::Values(ParseCase{"UpperCase", "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34", true},
                      ParseCase{"LowerCase", "c9a6d2e4-7b31-4f58-9a0c-de0b7f1a2c34", true},
                      ParseCase{"Empty", "", false},
                      ParseCase{"ShortLastGroup", "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C3", false},
                      ParseCase{"LongLastGroup", "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C345", false},
                      ParseCase{"MisplacedHyphen", "C9A6D2E47B31-4F58-9A0C-DE0B7F1A2C34-", false},
                      ParseCase{"NotHex", "G9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34", false},
                      ParseCase{"Braced", "{9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C3}", false}),
    caseName);

TEST(NSUUIDTest, TextRoundTripsInUpperCase) {
  Ref<NSUUID> uuid = NSUUID::fromString("1d4e5f60-8a72-4b93-a1c5-2e3f4a5b6c7d");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->UUIDString(), "1D4E5F60-8A72-4B93-A1C5-2E3F4A5B6C7D");
  EXPECT_TRUE(uuid->isEqual(*NSUUID::fromString(uuid->UUIDString())));
}

TEST(NSUUIDTest, RandomIdentifiersAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Ref<NSUUID> uuid = make<NSUUID>();
    // The high four bits of byte 6 hold the version: 0x4F >> 4 is 4.
    EXPECT_EQ(uuid->bytes()[6] >> 4, 4);
    // The top two bits of byte 8 hold the variant, binary 10: 0x9A >> 6 is 2.
    EXPECT_EQ(uuid->bytes()[8] >> 6, 2);
    seen.insert(uuid->UUIDString());
  }
  // A set drops duplicates, so one repeated identifier would leave 999.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
