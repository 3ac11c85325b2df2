#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

  ProbeReport runProbe(bool withoutLandlock, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{SANDBOX_PROBE_PATH};
    if (withoutLandlock) argv.insert(argv.begin(), WITHOUT_LANDLOCK_PATH);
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
};

TEST_F(SandboxTest, EveryThreadGetsTheDeniedCallsRefusedAndTheAllowedOnesDone) {
  ProbeReport report = runProbe(false);
  EXPECT_NE(report.confinement.find("files (Landlock ABI"), std::string::npos)
      << report.confinement;
  EXPECT_NE(report.confinement.find("system calls (seccomp)"), std::string::npos)
      << report.confinement;
  EXPECT_EQ(report.standardError, "");
  for (const char* thread : {"main", "early-thread"}) {
    for (const Expectation& expected : kExpectations) {
      EXPECT_EQ(report.results[std::string(thread) + " " + expected.attempt], expected.confined)
          << thread << " " << expected.attempt;
    }
  }
}

TEST_F(SandboxTest, WithoutLandlockTheSystemCallFilterStillHoldsAndSaysSoOnce) {
  ProbeReport report = runProbe(true);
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
    ProbeReport report = runProbe(false, run.options);
    EXPECT_EQ(report.results["main verify"], run.identified) << run.options.back();
    // The helper answers for peers; the probe itself stays confined.
    EXPECT_EQ(report.results["main read-outside"], "EACCES");
  }
}

}  // namespace
