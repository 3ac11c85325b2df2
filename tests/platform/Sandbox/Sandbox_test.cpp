#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/CaseName.h"
#include "support/ChildProcess.h"
#include "support/CodeSigner.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using test_support::ChildProcess;
using test_support::PrivateRuntimeDir;

// What the probe printed: "THREAD ATTEMPT" to its result, and the confinement line.
struct ProbeReport {
  std::map<std::string, std::string> results;
  std::string confinement;
  std::string standardError;
};

class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() {
    for (const auto& dir : {readable_, writable_, outside_}) {
      std::filesystem::create_directory(dir);
      std::ofstream(dir / "present") << "x";
    }
  }

  // Runs the probe, on a kernel that refuses a layer (see RefusingKernel.cpp) if asked.
  ProbeReport runProbe(std::optional<std::string> refusal, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{SANDBOX_PROBE_PATH};
    if (refusal) argv.insert(argv.begin(), {REFUSING_KERNEL_PATH, *refusal});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {readable_.string(), writable_.string(), outside_.string()});
    ChildProcess probe(argv);
    ProbeReport report;
    std::istringstream lines(probe.readAll(ChildProcess::Stream::standardOutput).value_or(""));
    report.standardError = probe.readAll(ChildProcess::Stream::standardError).value_or("");
    EXPECT_EQ(probe.waitForExit(), (test_support::ExitStatus{0, std::nullopt}))
        << report.standardError;
    std::string thread, attempt, result;
    while (lines >> thread) {
      if (thread == "confinement") {
        std::getline(lines >> std::ws, report.confinement);
        continue;
      }
      lines >> attempt >> result;
      report.results[thread + " " + attempt] = result;
    }
    return report;
  }

  PrivateRuntimeDir root_;
  std::filesystem::path readable_ = root_.path() / "readable";
  std::filesystem::path writable_ = root_.path() / "writable";
  std::filesystem::path outside_ = root_.path() / "outside";
};

struct Expectation {
  const char* attempt;
  const char* confined;         // with every layer in force
  const char* withoutLandlock;  // on a kernel without Landlock
};

// Every attempt, from the main thread and from a thread that ran before the sandbox.
const Expectation kExpectations[] = {
    {"read-readable", "ok", "ok"},        {"create-in-readable", "EACCES", "ok"},
    {"create-in-writable", "ok", "ok"},   {"read-outside", "EACCES", "ok"},
    {"create-outside", "EACCES", "ok"},   {"unix-socket", "ok", "ok"},
    {"inet-socket", "EPERM", "EPERM"},    {"inet6-socket", "EPERM", "EPERM"},
    {"connect-loopback", "EACCES", "ok"}, {"exec", "EPERM", "EPERM"},
    {"mount", "EPERM", "EPERM"},
    // A file's mode, owner, times and extended attributes, which Landlock leaves alone.
    {"chmod", "EPERM", "EPERM"},          {"fchmod", "EPERM", "EPERM"},
    {"fchmodat", "EPERM", "EPERM"},       {"chown", "EPERM", "EPERM"},
    {"fchown", "EPERM", "EPERM"},         {"lchown", "EPERM", "EPERM"},
    {"fchownat", "EPERM", "EPERM"},       {"utimensat", "EPERM", "EPERM"},
    {"setxattr", "EPERM", "EPERM"},       {"lsetxattr", "EPERM", "EPERM"},
    {"fsetxattr", "EPERM", "EPERM"},      {"removexattr", "EPERM", "EPERM"},
    {"lremovexattr", "EPERM", "EPERM"},   {"fremovexattr", "EPERM", "EPERM"},
    {"fchmodat2", "EPERM", "EPERM"},      {"setxattrat", "EPERM", "EPERM"},
    {"removexattrat", "EPERM", "EPERM"},
    // New namespaces; threads and children without one still start.
    {"unshare-user", "EPERM", "EPERM"},   {"setns", "EPERM", "EPERM"},
    {"clone-new-user-and-net", "EPERM", "EPERM"},
    {"clone-plain", "ok", "ok"},          {"clone3", "ENOSYS", "ENOSYS"},
    {"thread", "ok", "ok"},
    // The user's keys, and signals to processes outside (Landlock ABI 6).
    {"keyctl", "EPERM", "EPERM"},         {"add-key", "EPERM", "EPERM"},
    {"request-key", "EPERM", "EPERM"},    {"signal-outside", "EPERM", "ok"},
};

TEST_F(SandboxTest, EveryThreadGetsTheDeniedCallsRefusedAndTheAllowedOnesDone) {
  ProbeReport report = runProbe(std::nullopt);
  EXPECT_NE(report.confinement.find("files (Landlock ABI"), std::string::npos)
      << report.confinement;
  int abi = std::atoi(report.confinement.c_str() + std::strlen("files (Landlock ABI "));
  EXPECT_NE(report.confinement.find("system calls (seccomp)"), std::string::npos)
      << report.confinement;
  EXPECT_EQ(report.standardError, "");
  for (const char* thread : {"main", "early-thread"}) {
    for (const Expectation& expected : kExpectations) {
      // Landlock keeps signals in before ABI 6 only as far as the user's own rights go.
      bool unscoped = std::string(expected.attempt) == "signal-outside" && abi < 6;
      EXPECT_EQ(report.results[std::string(thread) + " " + expected.attempt],
                unscoped ? "ok" : expected.confined)
          << thread << " " << expected.attempt;
    }
  }
}

TEST_F(SandboxTest, WithoutLandlockTheSystemCallFilterStillHoldsAndSaysSoOnce) {
  ProbeReport report = runProbe("no-landlock");
  EXPECT_EQ(report.confinement, "system calls (seccomp)");
  EXPECT_EQ(report.standardError,
            "sandbox: this kernel has no Landlock; file access is not confined\n");
  for (const char* thread : {"main", "early-thread"}) {
    for (const Expectation& expected : kExpectations) {
      EXPECT_EQ(report.results[std::string(thread) + " " + expected.attempt],
                expected.withoutLandlock)
          << thread << " " << expected.attempt;
    }
  }
}

// A layer the kernel refuses is said once and reported as not in force, and indeed is not.
struct Refusal {
  const char* name;
  const char* refusal;      // what the kernel refuses (RefusingKernel.cpp)
  const char* confinement;  // the start of what is reported in force
  const char* said;
  const char* attemptThatGoesThrough;
};

class KernelRefusalTest : public SandboxTest, public testing::WithParamInterface<Refusal> {};

TEST_P(KernelRefusalTest, IsSaidOnceAndTheLayerIsReportedAsNotInForce) {
  ProbeReport report = runProbe(GetParam().refusal);
  EXPECT_TRUE(report.confinement.starts_with(GetParam().confinement)) << report.confinement;
  EXPECT_EQ(report.standardError, GetParam().said);
  EXPECT_EQ(report.results[std::string("main ") + GetParam().attemptThatGoesThrough], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelRefusalTest,
    testing::Values(
        Refusal{"no_landlock", "no-landlock", "system calls (seccomp)",
                "sandbox: this kernel has no Landlock; file access is not confined\n",
                "read-outside"},
        Refusal{"landlock_refuses_the_rule_set", "landlock-refuses-rules", "system calls (seccomp)",
                "sandbox: the kernel refused the Landlock rule set; file access is not confined\n",
                "read-outside"},
        Refusal{"seccomp_refused", "seccomp-refused", "files (Landlock ABI ",
                "sandbox: the kernel refused the system-call filter; system calls are not "
                "confined\n",
                "chmod"}),
    caseName);

// A confined process cannot open other programs' executables, so code signing asks a
// helper process started before the sandbox.
TEST_F(SandboxTest, PeersAreStillIdentifiedThroughTheVerificationService) {
  std::filesystem::path signedProgram = outside_ / "signed";
  std::filesystem::copy_file(SIGNING_TEST_HELPER, signedProgram);
  test_support::SignerRun signing =
      test_support::runSigner({"--key", VELM_CODESIGN_KEY, "--identifier",
                               "com.lumaferre.velm.sandbox-test", signedProgram.string()});
  ASSERT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;

  struct Case {
    std::vector<std::string> options;
    const char* identified;
  };
  for (const Case& run : {Case{{"--verify", signedProgram.string()}, "none"},
                          Case{{"--verify", signedProgram.string(), "--verification-service"},
                               "com.lumaferre.velm.sandbox-test"}}) {
    ProbeReport report = runProbe(std::nullopt, run.options);
    EXPECT_EQ(report.results["main verify"], run.identified) << run.options.back();
    // The helper answers for peers; the probe itself stays confined.
    EXPECT_EQ(report.results["main read-outside"], "EACCES");
  }
}

}  // namespace
