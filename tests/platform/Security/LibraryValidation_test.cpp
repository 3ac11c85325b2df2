/*
 * Checks how the library_validation functions read the kernel's text about a process and how they
 * judge a library on disk. The two parsers, executableFiles and tracerOf, run over tables of
 * literal text, so those cases need no process and no privileges. isSystemLibrary is tried on a
 * real tree that a fixture builds, where one test leaves everything in order and each of the
 * others spoils a single condition. That part runs only as root and only where no directory on the
 * way up can be changed by others.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Security/LibraryValidation.h"
#include "support/CaseName.h"

namespace {

using library_validation::MappedFile;
namespace fs = std::filesystem;

struct MapsCase {
  const char* name;
  const char* maps;
  // An empty set means the text was understood and maps no executable file; nullopt means a line
  // could not be read, and then the whole text has no answer.
  std::optional<std::set<MappedFile>> files;
};

class ExecutableFilesTest : public testing::TestWithParam<MapsCase> {};

TEST_P(ExecutableFilesTest, AreReadAsTheKernelWritesThem) {
  EXPECT_EQ(library_validation::executableFiles(GetParam().maps), GetParam().files);
}

// Has to equal the path written out in the a_library text below, since the parsed path is compared
// with it.
const std::string kLibrary = "/usr/lib/x86_64-linux-gnu/libc.so.6";

// The device is hexadecimal but the inode decimal: "fe:11 332835" gives major 254, minor 17 and
// inode 332835. The padding before a path is dropped, while spaces inside it are kept.
INSTANTIATE_TEST_SUITE_P(
    Maps, ExecutableFilesTest,
    testing::Values(
        // Major and minor in hex, each of two digits or more.
        MapsCase{"a_library",
                 "7f0000-7f1000 r-xp 00026000 fe:11 332835                     "
                 "/usr/lib/x86_64-linux-gnu/libc.so.6\n",
                 std::set<MappedFile>{{makedev(0xfe, 0x11), 332835, kLibrary}}},
        MapsCase{"a_device_of_three_digits",
                 "7f0000-7f1000 r-xp 00000000 103:02 12 /opt/a\n",
                 std::set<MappedFile>{{makedev(0x103, 0x02), 12, "/opt/a"}}},
        MapsCase{"only_what_is_executable",
                 "7f0000-7f1000 r--p 00000000 08:02 5 /a\n"
                 "7f1000-7f2000 rw-p 00000000 08:02 6 /b\n"
                 "7f2000-7f3000 r-xp 00000000 08:02 7 /c\n",
                 std::set<MappedFile>{{makedev(8, 2), 7, "/c"}}},
        MapsCase{"memory_of_its_own_is_not_a_file",
                 "7f0000-7f1000 rwxp 00000000 00:00 0 \n"
                 "7ffd0000-7ffd2000 r-xp 00000000 00:00 0                          [vdso]\n",
                 std::set<MappedFile>{}},
        MapsCase{"each_file_once",
                 "7f0000-7f1000 r-xp 00000000 08:02 7 /c\n7f2000-7f3000 r-xp 00001000 08:02 7 /c\n",
                 std::set<MappedFile>{{makedev(8, 2), 7, "/c"}}},
        MapsCase{"a_path_with_spaces_whole",
                 "7f0000-7f1000 r-xp 00000000 08:02 7 /a b/c d.so\n",
                 std::set<MappedFile>{{makedev(8, 2), 7, "/a b/c d.so"}}},
        MapsCase{"a_deleted_file_keeps_the_kernel_s_mark",
                 "7f0000-7f1000 r-xp 00000000 08:02 7 /tmp/x.so (deleted)\n",
                 std::set<MappedFile>{{makedev(8, 2), 7, "/tmp/x.so (deleted)"}}},
        MapsCase{"a_line_that_is_not_the_kernel_s", "7f0000-7f1000 r-xp 0 nodevice 7 /c\n",
                 std::nullopt},
        MapsCase{"an_inode_that_is_no_number", "7f0000-7f1000 r-xp 0 08:02 x /c\n", std::nullopt},
        MapsCase{"permissions_cut_short", "7f0000-7f1000 r-x 0 08:02 7 /c\n", std::nullopt}),
    caseName);

struct TracerCase {
  const char* name;
  const char* status;
  // Zero is an answer, that nobody traces the process; nullopt says the text has no such line.
  std::optional<int> tracer;
};

class TracerTest : public testing::TestWithParam<TracerCase> {};

TEST_P(TracerTest, IsReadFromItsOwnLine) {
  EXPECT_EQ(library_validation::tracerOf(GetParam().status), GetParam().tracer);
}

// In the last case the label stands inside the Name line. A process can choose its own name, so a
// search that was not tied to the start of a line would take 0 from there.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TracerTest,
    testing::Values(TracerCase{"none", "Name:\tx\nPid:\t5\nTracerPid:\t0\nUid:\t0\n", 0},
                    TracerCase{"a_tracer", "Name:\tx\nTracerPid:\t4242\n", 4242},
                    TracerCase{"no_such_line", "Name:\tx\nPid:\t5\n", std::nullopt},
                    TracerCase{"only_at_the_start_of_a_line", "Name:\tTracerPid:\t0\n",
                               std::nullopt}),
    caseName);

// A directory standing for the system's library directories, in a place where only root
// may change anything on the way (the build tree of a root build), with one library.
class SystemLibraryTest : public testing::Test {
 protected:
  // The modes are set explicitly because the umask would otherwise have a say in them. A skip here
  // leaves out the test body, but TearDown still runs.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    fs::create_directories(directory / "sub");
    fs::permissions(directory.parent_path(), fs::perms(0755));
    fs::permissions(directory, fs::perms(0755));
    fs::permissions(directory / "sub", fs::perms(0755));
    std::ofstream(library) << "x";
    fs::permissions(library, fs::perms(0644));
    // Looks at lib and each directory above it, short of the root. One that is group-writable or
    // owned by another user would spoil the case that expects true, whatever the code under test
    // does.
    for (fs::path up = directory; up != up.root_path(); up = up.parent_path()) {
      struct stat status {};
      if (lstat(up.c_str(), &status) != 0 || status.st_uid != 0 ||
          (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        GTEST_SKIP() << up << " may be changed by others than root";
    }
  }
  // Removes the whole per-process directory, one level above lib. With the error code passed in, a
  // failure to remove does not throw.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(directory.parent_path(), ignored);
  }

  // Reads the status afresh on each call, because the tests change owner and mode between calls.
  // lstat describes the path itself and would not follow a link.
  bool isSystemLibrary() {
    struct stat status {};
    lstat(library.c_str(), &status);
    std::string_view directories[] = {systemDirectory};
    return library_validation::isSystemLibrary(library.string(), status, directories);
  }

  // One tree per process: ctest runs the cases side by side.
  fs::path directory =
      fs::path(SCRATCH_DIRECTORY) / ("library-validation-" + std::to_string(getpid())) / "lib";
  // Built from directory, so it must be declared after it. A test may replace it to name another
  // place.
  std::string systemDirectory = directory.string() + "/";
  fs::path library = directory / "sub" / "libx.so";
};

// The untouched tree has to pass, or the refusals below would prove nothing about the one thing
// each of them changes.
TEST_F(SystemLibraryTest, IsOneOnlyRootMayChangeBeneathTheSystemDirectories) {
  EXPECT_TRUE(isSystemLibrary());
}

TEST_F(SystemLibraryTest, IsNotOneElsewhere) {
  systemDirectory = directory.string() + "/other/";
  EXPECT_FALSE(isSystemLibrary());
}

// 0664 lets the group write and 0646 everyone else; the owner stays root in both, so either bit
// alone must be enough to refuse.
TEST_F(SystemLibraryTest, IsNotOneThatOthersMayWrite) {
  fs::permissions(library, fs::perms(0664));
  EXPECT_FALSE(isSystemLibrary());
  fs::permissions(library, fs::perms(0646));
  EXPECT_FALSE(isSystemLibrary());
}

TEST_F(SystemLibraryTest, IsNotOneOfAnotherUser) {
  ASSERT_EQ(chown(library.c_str(), 65534, 0), 0);
  EXPECT_FALSE(isSystemLibrary());
}

// sub is put back to 0755 before lib is opened to its group, so the second refusal rests on the
// system directory itself and not on the one beneath it.
TEST_F(SystemLibraryTest, IsNotOneInADirectoryOthersMayWrite) {
  fs::permissions(directory / "sub", fs::perms(0777));
  EXPECT_FALSE(isSystemLibrary());
  fs::permissions(directory / "sub", fs::perms(0755));
  fs::permissions(directory, fs::perms(0775));
  EXPECT_FALSE(isSystemLibrary());
}

TEST_F(SystemLibraryTest, IsNotOneInADirectoryOfAnotherUser) {
  ASSERT_EQ(chown((directory / "sub").c_str(), 65534, 0), 0);
  EXPECT_FALSE(isSystemLibrary());
}

}  // namespace
