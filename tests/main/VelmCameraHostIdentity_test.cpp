// Who may feed the camera across processes, against the real confined service: only the
// process that proved it is the host, and only while what runs in it is what was signed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CameraPeerFrames.h"
#include "support/CameraServiceProcess.h"
#include "support/CaseName.h"
#include "support/CodeSigner.h"

namespace {

using test_support::CameraServiceProcess;
using test_support::ChildProcess;
namespace fs = std::filesystem;

const std::string kNotAuthorized =
    "error start: The client is not authorized to start this stream.";

class HostIdentityTest : public testing::Test {
 protected:
  // A copy of `program` in a directory of the test's, signed by the team as `identifier`, or
  // left unsigned.
  fs::path copyOf(const fs::path& program, const std::string& name,
                  std::optional<std::string> identifier) {
    fs::path copy = programs.path() / name;
    fs::copy_file(program, copy);
    if (identifier) {
      test_support::SignerRun signing = test_support::runSigner(
          {"--key", VELM_CODESIGN_KEY, "--identifier", *identifier, copy.string()});
      EXPECT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;
    }
    return copy;
  }

  fs::path signedHost(const fs::path& program, const std::string& name) {
    return copyOf(program, name, VELM_HOST_SIGNING_ID);
  }

  std::string sinkStream() {
    Ref<CMIOClientConnection> connection = service.connect();
    return connection ? camera_peer::streamOf(*connection, CMIOExtensionStreamDirectionSink) : "";
  }

  ChildProcess::Options clientOptions(std::map<std::string, std::string> extra = {}) {
    ChildProcess::Options options;
    options.environment = service.clientEnvironment();
    options.environment.merge(extra);
    return options;
  }

  // What an impostor run says it got, each line after a comma: as many lines as it says
  // (one for each feeding), or up to the first refusal.
  std::string impostor(const fs::path& program, const std::string& mode,
                       std::optional<fs::path> argument = std::nullopt, int lines = 1) {
    std::vector<std::string> argv{program.string(), service.socketPath().string(), sink, mode};
    if (argument) argv.push_back(argument->string());
    ChildProcess run(argv, clientOptions());
    std::string said;
    for (int count = 0; count < lines; ++count) {
      std::optional<std::string> line = run.readLine(ChildProcess::Stream::standardOutput);
      said += (said.empty() ? "" : ", ") + line.value_or("nothing");
      if (!line || line->starts_with("refused")) break;
    }
    return said;
  }

  CameraServiceProcess service;
  test_support::PrivateRuntimeDir programs;
  std::string sink = sinkStream();
};

// How the signed host program is started, and whether it may then feed the camera.
struct LoadedCode {
  const char* name;
  // The library to preload: none, the test's own unsigned one, a copy of a system library
  // in a directory of the test's, or the test's own signed by the team.
  enum class Preload { none, unsignedLibrary, systemLibraryCopy, teamSignedLibrary } preload;
  bool traced;
  bool mayFeed;
};

class LoadedCodeTest : public HostIdentityTest, public testing::WithParamInterface<LoadedCode> {
 protected:
  std::optional<fs::path> libraryToPreload() {
    switch (GetParam().preload) {
      case LoadedCode::Preload::none:
        return std::nullopt;
      case LoadedCode::Preload::unsignedLibrary:
        return copyOf(PRELOADED_LIBRARY_PATH, "libunsigned.so", std::nullopt);
      case LoadedCode::Preload::systemLibraryCopy:
        return copyOf(SYSTEM_LIBRARY_PATH, fs::path(SYSTEM_LIBRARY_PATH).filename(), std::nullopt);
      case LoadedCode::Preload::teamSignedLibrary:
        return copyOf(PRELOADED_LIBRARY_PATH, "libsigned.so", "com.lumaferre.velm.test-library");
    }
    return std::nullopt;
  }
};

TEST_P(LoadedCodeTest, TheSignedHostFeedsOnlyWithNothingButVettedCodeAndNoTracer) {
  fs::path host = signedHost(test_support::cameraPeerExecutable(), "camera_peer");
  std::map<std::string, std::string> environment;
  if (std::optional<fs::path> library = libraryToPreload()) {
    environment["LD_PRELOAD"] = library->string();
    // The address sanitizer's runtime would otherwise insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  }
  std::vector<std::string> argv{host.string(), "host", "1", "0"};
  if (GetParam().traced) argv.insert(argv.begin(), TRACED_PATH);
  ChildProcess peer(argv, clientOptions(environment));
  std::optional<std::string> line = peer.readLine(ChildProcess::Stream::standardOutput);
  ASSERT_TRUE(line) << peer.readAll(ChildProcess::Stream::standardError).value_or("");
  if (GetParam().mayFeed) {
    EXPECT_EQ(*line, "ready");
    EXPECT_EQ(peer.readLine(ChildProcess::Stream::standardOutput), "scheduled 0")
        << "its frame was relayed";
  } else {
    EXPECT_EQ(*line, kNotAuthorized);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LoadedCodeTest,
    testing::Values(LoadedCode{"plain", LoadedCode::Preload::none, false, true},
                    LoadedCode{"unsigned_library_preloaded",
                               LoadedCode::Preload::unsignedLibrary, false, false},
                    LoadedCode{"system_library_copied_to_a_writable_directory",
                               LoadedCode::Preload::systemLibraryCopy, false, false},
                    LoadedCode{"library_the_team_signed", LoadedCode::Preload::teamSignedLibrary,
                               false, true},
                    LoadedCode{"traced", LoadedCode::Preload::none, true, false}),
    caseName);

// A host that proved itself, and what it does with its connection afterwards.
struct HandOver {
  const char* name;
  const char* mode;
  // The program the mode takes: the unsigned impostor, or a library, unsigned or signed by
  // the team.
  enum class Argument { none, unsignedImpostor, unsignedLibrary, teamSignedLibrary } argument;
  const char* outcome;
};

class HandOverTest : public HostIdentityTest, public testing::WithParamInterface<HandOver> {};

TEST_P(HandOverTest, OnlyTheProcessThatProvedItselfFeedsAndOnlyAsItWas) {
  fs::path host = signedHost(CAMERA_IMPOSTOR_PATH, "camera_impostor");
  std::optional<fs::path> argument;
  if (GetParam().argument == HandOver::Argument::unsignedImpostor)
    argument = copyOf(CAMERA_IMPOSTOR_PATH, "unsigned_impostor", std::nullopt);
  if (GetParam().argument == HandOver::Argument::unsignedLibrary)
    argument = copyOf(PRELOADED_LIBRARY_PATH, "libunsigned.so", std::nullopt);
  if (GetParam().argument == HandOver::Argument::teamSignedLibrary)
    argument = copyOf(PRELOADED_LIBRARY_PATH, "libsigned.so", "com.lumaferre.velm.test-library");
  std::string outcome = GetParam().outcome;
  int lines = static_cast<int>(std::count(outcome.begin(), outcome.end(), ',')) + 1;
  EXPECT_EQ(impostor(host, GetParam().mode, argument, lines), outcome);
  EXPECT_FALSE(service.process().waitForExit(std::chrono::milliseconds(0)))
      << "the service still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, HandOverTest,
    testing::Values(
        HandOver{"fed_by_itself", "feed", HandOver::Argument::none, "taken"},
        HandOver{"handed_to_a_child", "fork-child", HandOver::Argument::none,
                 "refused connection"},
        HandOver{"passed_to_another_process", "pass-to", HandOver::Argument::unsignedImpostor,
                 "refused connection"},
        HandOver{"unsigned_library_loaded_before_the_start", "dlopen-then-feed",
                 HandOver::Argument::unsignedLibrary, "refused start"},
        HandOver{"library_the_team_signed_loaded_before_the_start", "dlopen-then-feed",
                 HandOver::Argument::teamSignedLibrary, "taken"},
        // What is mapped can no longer be read to be checked.
        HandOver{"library_the_team_signed_whose_file_is_gone", "dlopen-delete-feed",
                 HandOver::Argument::teamSignedLibrary, "refused start"},
        HandOver{"unsigned_library_loaded_before_a_second_start", "feed-dlopen-feed",
                 HandOver::Argument::unsignedLibrary, "taken, refused connection"},
        HandOver{"another_program_run_before_the_start", "exec-then-feed",
                 HandOver::Argument::unsignedImpostor, "refused start"},
        HandOver{"another_program_run_while_feeding", "feed-then-exec",
                 HandOver::Argument::unsignedImpostor, "taken, refused connection"}),
    caseName);

// An unsigned process connects and then becomes the signed host by running it: whatever the
// order the service sees things in, nothing it or a child of its sends is the host's.
struct Race {
  const char* name;
  const char* mode;
};

class ForkAndExecRaceTest : public HostIdentityTest, public testing::WithParamInterface<Race> {};

TEST_P(ForkAndExecRaceTest, IsNeverTakenForTheHost) {
  fs::path unsignedImpostor = copyOf(CAMERA_IMPOSTOR_PATH, "unsigned_impostor", std::nullopt);
  fs::path host = signedHost(CAMERA_IMPOSTOR_PATH, "camera_impostor");
  constexpr int kTries = 100;
  int taken = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string outcome = impostor(unsignedImpostor, GetParam().mode, host);
    EXPECT_TRUE(outcome == "taken" || outcome.starts_with("refused")) << outcome;
    taken += outcome == "taken" ? 1 : 0;
  }
  EXPECT_EQ(taken, 0) << "of " << kTries;
  EXPECT_EQ(impostor(host, "feed"), "taken") << "the real host still feeds";
}

INSTANTIATE_TEST_SUITE_P(Impostors, ForkAndExecRaceTest,
                         testing::Values(Race{"child_feeds_once_the_host_runs", "race"},
                                         Race{"sent_before_the_host_runs", "race-early"}),
                         caseName);

}  // namespace
