// velmcam's subcommands against the camera as a service of its own process.
#include <gtest/gtest.h>

#include "VelmcamRun.h"
#include "support/CaseName.h"
#include "support/PrivateRuntimeDir.h"

namespace {

// Here `name` is the word expected after "velmcam " in the message, and `arguments` is the whole
// word list, with the subcommand itself first.
struct Subcommand {
  const char* name;
  const char* arguments;
};

class NoCameraServiceTest : public testing::TestWithParam<Subcommand> {};

// With nothing serving in this user's runtime directory, each says where it looked.
TEST_P(NoCameraServiceTest, SaysWhereItLookedAndWhatToStart) {
  test_support::PrivateRuntimeDir runtime;
  // The assignment is part of the shell line, so it reaches velmcam alone and leaves the
  // environment of the test process as it was.
  CommandRun run = runCommand("XDG_RUNTIME_DIR=" + runtime.path().string() + " " VELMCAM_PATH " " +
                              GetParam().arguments);
  EXPECT_EQ(run.status, 1) << run.output;
  // The whole output is compared, so a usage text or a second message after this line would fail
  // the case too.
  EXPECT_EQ(run.output, "velmcam " + std::string(GetParam().name) + ": no camera service at " +
                            (runtime.path() / "CoreMediaIO").string() +
                            "; start it with " VELM_PROGRAMS_DIR "/VelmCameraExtension (or, "
                            "installed, systemctl --user start velm-editor-camera)\n");
}

INSTANTIATE_TEST_SUITE_P(Subcommands, NoCameraServiceTest,
                         testing::Values(Subcommand{"feed", "feed --frames 1"},
                                         Subcommand{"record", "record --frames 1"},
                                         Subcommand{"probe", "probe"}),
                         caseName);

// Instantiated cases run under "Subcommands/NoCameraServiceTest", so this plain test forms a suite
// of its own. The folder does not exist, so nothing can be serving there, and the message must
// give the --socket path in place of the one in the runtime directory.
TEST(NoCameraServiceTest, ANamedSocketIsTheOneReported) {
  CommandRun run = velmcam("record --socket /nonexistent-folder/camera.socket");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output,
            "velmcam record: no camera service at /nonexistent-folder/camera.socket; start it "
            "with " VELM_PROGRAMS_DIR "/VelmCameraExtension (or, installed, systemctl --user start "
            "velm-editor-camera)\n");
}

}  // namespace
