/*
 * Runs the built velmcam with one command line after another and checks how it answers: the exit
 * status, and a piece of the text it prints. The table covers help, wrong usage and inputs that
 * cannot be used, cases that end before any camera is needed. Two further tests run `placeholder`
 * through to its file, one reading the size back from the PNG header and the other naming a folder
 * that does not exist. Both kinds go through velmcam(), which joins standard error to the output,
 * so messages and help are searched alike.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "VelmcamRun.h"
#include "support/CaseName.h"

namespace {

// A command line and the answer it must get. The expected text is only a fragment, because a usage
// error also prints the subcommand's usage, which would otherwise have to be repeated here.
struct OptionCase {
  const char* name;
  const char* arguments;
  int status;
  // Must not be empty: find() reports an empty string at position 0, so the check would pass
  // whatever velmcam printed.
  const char* fragment;  // appears in what velmcam prints
};

class SubcommandOptionsTest : public testing::TestWithParam<OptionCase> {};

// The status is checked apart from the text, as the same words could come with the wrong status. A
// script that calls velmcam sees only the latter.
TEST_P(SubcommandOptionsTest, AnswersWithTheRightStatusAndMessage) {
  CommandRun run = velmcam(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_NE(run.output.find(GetParam().fragment), std::string::npos) << run.output;
}

// Status 0 is for help, 2 for a command line that is wrong in itself, and 1 for a well-formed one
// whose input fails, such as a picture that cannot be read. The ranges are probed from outside:
// --fps takes 1 to 60, so 0 and 120 are refused. FeedNotAPicture passes velmcam's own executable,
// a file sure to exist that is no PNG. FootprintNoSuchProcess passes 2147483647, the largest
// 32-bit signed number, which is above the highest process id Linux gives out.
INSTANTIATE_TEST_SUITE_P(
    Usage, SubcommandOptionsTest,
    testing::Values(
        OptionCase{"NoCommand", "", 2, "usage: velmcam <command>"},
        OptionCase{"UnknownCommand", "rewind", 2, "unknown command 'rewind'"},
        OptionCase{"PlaceholderHelp", "placeholder --help", 0,
                   "usage: velmcam placeholder --out FILE.png"},
        OptionCase{"PlaceholderWithoutOut", "placeholder --size 64x36", 2,
                   "--out FILE.png is required"},
        OptionCase{"PlaceholderZeroSize", "placeholder --out x.png --size 0x36", 2,
                   "needs WIDTHxHEIGHT"},
        OptionCase{"PlaceholderNoSeparator", "placeholder --out x.png --size 64", 2,
                   "needs WIDTHxHEIGHT"},
        OptionCase{"PlaceholderTooLarge", "placeholder --out x.png --size 20000x10", 2,
                   "each from 1 to 16384"},
        OptionCase{"PlaceholderMissingValue", "placeholder --out", 2, "--out: needs a value"},
        OptionCase{"DemoHelp", "demo --help", 0, "--idle-before SECONDS"},
        OptionCase{"DemoZeroFrameRate", "demo --fps 0", 2, "--fps: needs a number from 1 to 60"},
        OptionCase{"DemoFrameRateBeyondTheCamera", "demo --fps 1000000", 2,
                   "--fps: needs a number from 1 to 60"},
        OptionCase{"DemoNegativeDuration", "demo --feed -1", 2,
                   "--feed: needs a number from 0.5 to 600"},
        OptionCase{"DemoFeedForDecades", "demo --feed 1e9", 2,
                   "--feed: needs a number from 0.5 to 600"},
        OptionCase{"DemoTooShortToSeeThePlaceholderReturn", "demo --idle-after 0.5", 2,
                   "--idle-after: needs a number from 1.5 to 60"},
        OptionCase{"DemoNotANumber", "demo --idle-after soon", 2,
                   "--idle-after: needs a number from 1.5 to 60"},
        OptionCase{
            "DemoNoMemtallyPackage", "demo --memtally /nonexistent-folder", 2,
            "--memtally: no package in /nonexistent-folder; give the folder of native/memtally"},
        OptionCase{"DemoUnknownOption", "demo --loop", 2, "--loop: unknown option"},
        OptionCase{"FeedHelp", "feed --help", 0, "usage: velmcam feed [options]"},
        OptionCase{"FeedFrameRateBeyondTheCamera", "feed --fps 120", 2,
                   "--fps: needs a number from 1 to 60"},
        OptionCase{"FeedNoFrames", "feed --frames 0", 2,
                   "--frames: needs a whole number from 1 to 10000000"},
        OptionCase{"FeedForDecades", "feed --seconds 1e9", 2,
                   "--seconds: needs a number from 0.1 to 86400"},
        OptionCase{"FeedSecondsAndFrames", "feed --seconds 1 --frames 3", 2,
                   "give --seconds or --frames, not both"},
        OptionCase{
            "FeedMissingPicture", "feed --source /nonexistent-folder/still.png", 1,
            "velmcam feed: cannot read /nonexistent-folder/still.png: No such file or directory"},
        OptionCase{"FeedNotAPicture", "feed --source " VELMCAM_PATH, 1, "it is not a PNG picture"},
        OptionCase{"FeedSizeWithoutRawFrames", "feed --size 1280x720", 2,
                   "velmcam feed: --size is the size of raw frames, for --source - only"},
        OptionCase{"FeedSizeNotASize", "feed --source - --size 1280", 2,
                   "--size: needs WIDTHxHEIGHT"},
        OptionCase{"FootprintNotAProcessID", "footprint abc", 2,
                   "velmcam footprint: abc: not a process id, which is a whole number from 1"},
        OptionCase{"FootprintNoSuchProcess", "footprint 2147483647", 1,
                   "velmcam footprint: no such process: 2147483647"},
        OptionCase{"FootprintWithoutProcess", "footprint", 2, "velmcam footprint: PID is required"},
        OptionCase{"FootprintUnknownOption", "footprint --fast 1", 2, "--fast: unknown option"},
        OptionCase{"RecordHelp", "record --help", 0, "usage: velmcam record [options]"},
        OptionCase{"RecordPicturesNeedSeconds", "record --pictures /tmp/x", 2,
                   "--pictures needs --seconds"},
        OptionCase{"RecordPngEveryZero", "record --png-every 0", 2,
                   "--png-every: needs a whole number from 1"}),
    caseName);

// Reads the size from the file itself rather than trusting the exit status, with a width and
// height that differ so that swapping them would be noticed.
TEST(PlaceholderCommandTest, WritesAPngOfTheAskedSize) {
  std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "velmcam-placeholder-64x36.png";
  // A file left by an earlier run would satisfy the checks below even if this run wrote nothing.
  std::filesystem::remove(file);
  CommandRun run = velmcam("placeholder --out " + file.string() + " --size 64x36");
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream png(file, std::ios::binary);
  // Just enough of the file to reach the end of the height: 8 bytes of signature, 4 of chunk
  // length, 4 of chunk type, then 4 each for width and height.
  unsigned char header[24] = {};
  png.read(reinterpret_cast<char*>(header), sizeof header);
  // A read that gets fewer than 24 bytes sets the stream's fail bit, so this catches a file cut
  // short as well as one that could not be opened.
  ASSERT_TRUE(png) << "no PNG written";
  // The signature's first byte is 0x89, not a letter, so the name starts at byte 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
  // The IHDR chunk: width and height, big-endian, at bytes 16 and 20.
  EXPECT_EQ((header[18] << 8) | header[19], 64);
  // Only the low two bytes of each number are combined, enough for sizes up to 65535. Here they
  // are 0 and 36, giving (0 << 8) | 36 = 36.
  EXPECT_EQ((header[22] << 8) | header[23], 36);
}

// The command line is correct, so the status is 1 and not 2, and the message carries the system's
// reason for the failed write.
TEST(PlaceholderCommandTest, UnwritableFileFails) {
  CommandRun run = velmcam("placeholder --out /nonexistent-folder/p.png --size 8x8");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("cannot write /nonexistent-folder/p.png: No such file or directory"), std::string::npos)
      << run.output;
}

}  // namespace
