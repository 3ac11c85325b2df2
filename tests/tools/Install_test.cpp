// cmake --install into a prefix, as a Linux desktop installs the camera: the programs, still
// signed, and the systemd user unit that starts the service with the user's session.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "VelmcamRun.h"
#include "support/CameraServiceProcess.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using test_support::CameraServiceProcess;
using test_support::ChildProcess;

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    CommandRun install = runCommand("cmake --install " VELM_BUILD_DIR " --prefix " + prefix.string());
    ASSERT_EQ(install.status, 0) << install.output;
  }

  std::string unitText() const {
    std::ifstream file(prefix / "lib/systemd/user/velm-editor-camera.service");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  test_support::PrivateRuntimeDir scratch;
  std::filesystem::path prefix = scratch.path() / "prefix";
};

TEST_F(InstallTest, TheUnitStartsTheInstalledServiceWithTheSessionBeforeThePortal) {
  const std::string unit = unitText();
  EXPECT_NE(unit.find("\nExecStart=" + (prefix / "bin/VelmCameraExtension").string() + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nBefore=xdg-desktop-portal.service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=default.target xdg-desktop-portal.service\n"), std::string::npos)
      << unit;
  CommandRun verify = runCommand("systemd-analyze verify " +
                                 (prefix / "lib/systemd/user/velm-editor-camera.service").string());
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

// The installed host still proves who it is, so the installed service lets it feed.
TEST_F(InstallTest, TheInstalledProgramsRunAsBuilt) {
  CameraServiceProcess service({(prefix / "bin/VelmCameraExtension").string()});
  ChildProcess::Options options;
  options.environment = service.clientEnvironment();
  ChildProcess feed({(prefix / "bin/velmcam").string(), "feed", "--frames", "3"}, options);
  std::optional<test_support::ExitStatus> status = feed.waitForExit();
  ASSERT_TRUE(status) << "velmcam feed did not end";
  EXPECT_EQ(status->code, 0) << feed.readAll(ChildProcess::Stream::standardError).value_or("");
  EXPECT_NE(feed.readAll(ChildProcess::Stream::standardOutput).value_or("").find("sent 3 frames"),
            std::string::npos);
}

}  // namespace
