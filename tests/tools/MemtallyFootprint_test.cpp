#include "MemtallyFootprint.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

// A stand-in memtally package whose index.js is `source`.
std::string package(const std::string& name, const std::string& source) {
  std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "package.json") << R"({"name": "memtally", "main": "index.js"})";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before the folder is handed to a reader.
  std::ofstream(folder / "index.js") << source;
  return folder.string();
}

TEST(MemtallyFootprintTest, ReadsWhatTheAddonAnswersForThePid) {
  // Doubling the pid shows that it reached the addon and that the answer came back: 21 gives 42.
  std::string folder = package("memtally-answers", "exports.physFootprint = (pid) => pid * 2;");
  Footprint footprint = readFootprint(folder, 21);
  EXPECT_EQ(footprint.bytes, 42u) << footprint.problem;
}

TEST(MemtallyFootprintTest, AnAddonThatDoesNotLoadGivesOneSentence) {
  // The thrown message has a second line that looks like a stack trace. Only its first line may
  // appear in the problem, which keeps it to one sentence.
  std::string folder =
      package("memtally-unbuilt", "throw new Error('addon not built\\n    at somewhere');");
  Footprint footprint = readFootprint(folder, getpid());
  EXPECT_FALSE(footprint.bytes);
  EXPECT_EQ(footprint.problem,
            "memtally does not load from " + folder +
                " (addon not built); build it with: npm --prefix native/memtally ci && npm "
                "--prefix native/memtally run build");
}

TEST(MemtallyFootprintTest, NullFromTheAddonIsNoFootprint) {
  std::string folder = package("memtally-null", "exports.physFootprint = () => null;");
  Footprint footprint = readFootprint(folder, 4242424);
  EXPECT_FALSE(footprint.bytes);
  EXPECT_EQ(footprint.problem, "memtally cannot read the footprint of process 4242424");
}

TEST(MemtallyFootprintTest, OnlyAFolderWithAPackageIsAccepted) {
  std::string problem;
  // An empty index.js is enough, so being accepted does not depend on what the package exports.
  EXPECT_TRUE(isMemtallyPackage(package("memtally-present", ""), problem));
  EXPECT_FALSE(isMemtallyPackage(testing::TempDir() + "/no-such-package", problem));
  EXPECT_EQ(problem, "no package in " + testing::TempDir() +
                         "/no-such-package; give the folder of native/memtally");
}

}  // namespace
