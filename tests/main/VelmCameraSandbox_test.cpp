// The extension confined as the app sandbox would confine it: the shipped executable, and
// a test copy of it that tries from inside what the sandbox must deny.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "PlaceholderFrame.h"
#include "support/CameraPeerFrames.h"
#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"

namespace {

using test_support::CameraServiceProcess;
using test_support::ChildProcess;

std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return {};
}

// The placeholder as a consumer in another process sees it, by its checksum.
std::string placeholderChecksumFrom(const CameraServiceProcess& service) {
  ChildProcess::Options options;
  options.environment = service.clientEnvironment();
  ChildProcess consumer({test_support::cameraPeerExecutable(), "consume"}, options);
  EXPECT_EQ(consumer.readLine(ChildProcess::Stream::standardOutput), "ready");
  std::string frame = consumer.readLine(ChildProcess::Stream::standardOutput).value_or("");
  EXPECT_EQ(frame.rfind("frame placeholder ", 0), 0u) << frame;
  return frame.substr(frame.rfind(' ') + 1);
}

std::string placeholderChecksumDrawnHere() {
  Ref<CVPixelBuffer> picture = PlaceholderFrame::pixelBuffer(1920, 1080);
  Ref<CMSampleBuffer> frame =
      makeSampleBuffer(picture.get(), {CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid});
  return std::to_string(camera_peer::checksum(frame.get()));
}

TEST(VelmCameraSandbox, TheExtensionConfinesItselfAndStillDrawsThePlaceholderWithItsFonts) {
  CameraServiceProcess service;
  pid_t pid = service.process().pid();
  EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(statusField(pid, "Seccomp"), "2");  // a filter is loaded
  // The same picture as one drawn here, unconfined: the fonts were found inside.
  EXPECT_EQ(placeholderChecksumFrom(service), placeholderChecksumDrawnHere());
}

struct Expectation {
  const char* attempt;
  const char* result;
};

TEST(VelmCameraSandbox, CodeRunningInsideIsRefusedFilesOutsideNetworkAndPrograms) {
  CameraServiceProcess service({SANDBOX_PROBE_EXTENSION});
  std::map<std::string, std::string> results;
  while (std::optional<std::string> line =
             service.process().readLine(ChildProcess::Stream::standardOutput)) {
    if (*line == "sandbox-probe done") break;
    std::istringstream fields(*line);
    std::string prefix, thread, rest;
    fields >> prefix >> thread >> std::ws;
    std::getline(fields, rest);
    if (thread == "confinement") {
      results["confinement"] = rest;
    } else {
      std::size_t space = rest.find(' ');
      results[thread + " " + rest.substr(0, space)] = rest.substr(space + 1);
    }
  }
  EXPECT_EQ(results["confinement"].rfind("files (Landlock ABI ", 0), 0u) << results["confinement"];
  const Expectation expectations[] = {
      {"create-in-home", "EACCES"}, {"create-in-tmp", "EACCES"},   {"read-passwd", "EACCES"},
      {"inet-socket", "EPERM"},     {"connect-loopback", "EPERM"}, {"exec", "EPERM"},
      {"chmod", "EPERM"},           {"fchmod", "EPERM"},           {"fchmodat", "EPERM"},
      {"chown", "EPERM"},           {"fchown", "EPERM"},           {"lchown", "EPERM"},
      {"fchownat", "EPERM"},        {"utimensat", "EPERM"},        {"setxattr", "EPERM"},
      {"lsetxattr", "EPERM"},       {"fsetxattr", "EPERM"},        {"removexattr", "EPERM"},
      {"lremovexattr", "EPERM"},    {"fremovexattr", "EPERM"},     {"unshare-user", "EPERM"},
      {"setns", "EPERM"},           {"clone-new-user-and-net", "EPERM"},
      {"clone-plain", "ok"},        {"clone3", "ENOSYS"},          {"thread", "ok"},
      {"keyctl", "EPERM"},          {"add-key", "EPERM"},          {"request-key", "EPERM"},
      {"signal-outside", "EPERM"},  {"fchmodat2", "EPERM"},       {"setxattrat", "EPERM"},
      {"removexattrat", "EPERM"},
  };
  for (const char* thread : {"main", "worker"}) {
    for (const Expectation& expected : expectations) {
      EXPECT_EQ(results[std::string(thread) + " " + expected.attempt], expected.result)
          << thread << " " << expected.attempt;
    }
  }
  // Still a camera: it serves the placeholder after all that.
  EXPECT_EQ(placeholderChecksumFrom(service), placeholderChecksumDrawnHere());
}

// A kernel that refuses one layer (see RefusingKernel.cpp): the service says so once, tells
// its clients only what is in force, and still serves.
struct Refusal {
  const char* name;
  const char* refusal;
  const char* confinement;  // the start of what clients are told is in force
  const char* said;
};

class KernelRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(KernelRefusalTest, TheServiceSaysSoOnceReportsTheRestAndStillServes) {
  CameraServiceProcess service(
      {REFUSING_KERNEL_PATH, GetParam().refusal, test_support::cameraExtensionExecutable()});
  Ref<CMIOClientConnection> client = service.connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->serviceConfinement().starts_with(GetParam().confinement))
      << client->serviceConfinement();
  EXPECT_EQ(placeholderChecksumFrom(service), placeholderChecksumDrawnHere());
  service.kill();
  // Said once, among whatever else the service says (that no PipeWire daemon answers, say).
  std::string said = service.process().readAll(ChildProcess::Stream::standardError).value_or("");
  const std::string line = GetParam().said;
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelRefusalTest,
    testing::Values(
        Refusal{"no_landlock", "no-landlock", "system calls (seccomp)",
                "sandbox: this kernel has no Landlock; file access is not confined\n"},
        Refusal{"landlock_refuses_the_rule_set", "landlock-refuses-rules", "system calls (seccomp)",
                "sandbox: the kernel refused the Landlock rule set; file access is not confined\n"},
        Refusal{"seccomp_refused", "seccomp-refused", "files (Landlock ABI ",
                "sandbox: the kernel refused the system-call filter; system calls are not "
                "confined\n"}),
    caseName);

}  // namespace
