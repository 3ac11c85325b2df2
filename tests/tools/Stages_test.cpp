// tools/stages.bash, through which the set-up scripts print one line a stage: what a stage
// that passes and one that fails print, and what of ctest's output a failure shows.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "VelmcamRun.h"
#include "support/CaseName.h"

namespace {

// What ctest prints of three tests, the second of which failed.
constexpr const char* kCtestOfAFailure =
    "Test project /build\n"
    "      Start  1: Good.One\n"
    " 1/3 Test  #1: Good.One .........   Passed    0.01 sec\n"
    "      Start  2: Bad.Two\n"
    " 2/3 Test  #2: Bad.Two ..........***Failed    0.02 sec\n"
    "the output of Bad.Two\n"
    "      Start  3: Good.Three\n"
    " 3/3 Test  #3: Good.Three .......   Passed    0.01 sec\n"
    "\n"
    "67% tests passed, 1 tests failed out of 3\n"
    "The following tests FAILED:\n"
    "\t  2 - Bad.Two (Failed)\n";

constexpr const char* kCtestOfASuccess =
    "Test project /build\n"
    "      Start  1: Good.One\n"
    " 1/1 Test  #1: Good.One .........   Passed    0.01 sec\n"
    "\n"
    "100% tests passed, 0 tests failed out of 1\n";

// One run of a script: what its ctest prints, the bash to run, and the exit status and exact
// output expected. Cases that call only `stage` leave `ctestSays` empty, since they never reach
// ctest.
struct StageCase {
  const char* name;
  const char* ctestSays;  // what a stand-in ctest prints; it fails when that holds "FAILED"
  const char* script;     // bash, with stages.bash sourced
  int status;
  const char* output;  // all of it, standard error included
};

class StagesTest : public testing::TestWithParam<StageCase> {};

// Builds a small bash script from the case, runs it in a process of its own and compares status
// and output. The script has to be a separate process because a failing stage is expected to end
// it.
TEST_P(StagesTest, PrintsWhatItShould) {
  // Each case writes to a folder of its own name, so cases run at the same time do not overwrite
  // each other's script.
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "stages" / GetParam().name;
  std::filesystem::create_directories(folder);
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before bash reads them.
  std::ofstream(folder / "ctest-says") << GetParam().ctestSays;
  // A bash function takes precedence over a program in PATH, so stages.bash calls this ctest
  // instead of the real one. Its status is that of `! grep -q`: 1 when the text holds "FAILED", as
  // in "The following tests FAILED:", and 0 otherwise. The `cd /` gives a known folder, which the
  // case that prints `pwd` relies on.
  std::ofstream(folder / "script") << "source " STAGES_PATH "\n"
                                   << "ctest() { cat " << (folder / "ctest-says").string()
                                   << "; ! grep -q FAILED " << (folder / "ctest-says").string()
                                   << "; }\n"
                                   << "cd /\n"
                                   << GetParam().script << "\n";
  CommandRun run = runCommand("bash " + (folder / "script").string());
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_EQ(run.output, GetParam().output);
}

// "echo not reached" follows a failing stage in two cases; its absence from the output shows that
// the script stopped there, once with the command's own status 3 and once with 1. In the `eval`
// case the stage changes folder and sets x, yet the script still prints "/" and an empty x. Of the
// failing ctest text, the "Start" lines and the two passed tests are gone, while the failed test,
// its output and the summary remain.
INSTANTIATE_TEST_SUITE_P(
    Stages, StagesTest,
    testing::Values(
        StageCase{"APassingStageIsOneLine", "", "stage 'a stage' sh -c 'echo noise; echo more >&2'",
                  0, "== a stage\n"},
        StageCase{"AFailingStageShowsItsOutputAndStatus", "",
                  "stage 'a stage' sh -c 'echo noise; exit 3'; echo not reached", 3,
                  "== a stage\nnoise\na stage failed (exit status 3); its output is above\n"},
        StageCase{"AStageRunsApartFromTheScript", "",
                  "stage 'a stage' eval 'cd /tmp; x=1'; pwd; echo \"x=$x\"", 0,
                  "== a stage\n/\nx=\n"},
        StageCase{"PassingTestsAreTheirTally", kCtestOfASuccess, "stage_tests dev", 0,
                  "== dev: 100% tests passed, 0 tests failed out of 1\n"},
        StageCase{"FailedTestsAreShownWholeAndPassedOnesNot", kCtestOfAFailure,
                  "stage_tests dev; echo not reached", 1,
                  "Test project /build\n"
                  " 2/3 Test  #2: Bad.Two ..........***Failed    0.02 sec\n"
                  "the output of Bad.Two\n"
                  "\n"
                  "67% tests passed, 1 tests failed out of 3\n"
                  "The following tests FAILED:\n"
                  "\t  2 - Bad.Two (Failed)\n"
                  "dev: tests failed; each failure is above\n"}),
    caseName);

}  // namespace
