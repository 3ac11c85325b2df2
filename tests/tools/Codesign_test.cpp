/*
 * Runs the signing program as a child process through runSigner and checks its exit status,
 * standard output and error text, both for signing and for --verify. Tests that need files share a
 * fixture with a private directory holding a script, a directory, a file that is no key and a copy
 * of velmcam, so signing never touches the build's own binary. Test arguments name those files by
 * placeholders such as @PROGRAM, because the parameter tables are built before any fixture exists;
 * resolve() swaps in the real paths just before each run. Signing reports success by status alone,
 * while --verify without an identifier also prints the one it found.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CodeSigner.h"
#include "support/Files.h"
#include "support/PrivateRuntimeDir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ExitStatus;
using test_support::runSigner;

// Statuses are compared as whole values, so a run matches only if the second field is empty too,
// not just when the code agrees.
constexpr ExitStatus kSuccess{0, std::nullopt};
constexpr ExitStatus kFailure{1, std::nullopt};
constexpr ExitStatus kUsageError{2, std::nullopt};

// As the host where the build says velmcam may feed the camera (a build with the throwaway
// key, as this one), as itself otherwise.
TEST(Codesign, TheBuildSignsVelmcamAsTheIdentityItChose) {
  auto run = runSigner({"--verify", VELMCAM_PATH});
  EXPECT_EQ(run.status, kSuccess) << run.errors;
  EXPECT_EQ(run.output, VELM_VELMCAM_IDENTITY "\n");
  // Given the identifier to expect, --verify has nothing left to tell: the answer is in the status
  // and the output stays empty.
  auto expected = runSigner({"--verify", VELMCAM_PATH, "--identifier", VELM_VELMCAM_IDENTITY});
  EXPECT_EQ(expected.status, kSuccess) << expected.errors;
  EXPECT_EQ(expected.output, "");
}

// Asked-for help is a success on standard output, unlike a usage error, which exits with 2 and
// leaves standard output empty.
TEST(Codesign, HelpPrintsTheUsage) {
  auto run = runSigner({"--help"});
  EXPECT_EQ(run.status, kSuccess);
  EXPECT_NE(run.output.find("usage: velm-codesign --key KEY_FILE --identifier IDENTIFIER"),
            std::string::npos);
}

class CodesignFiles : public testing::Test {
 protected:
  // The member paths are already set when this body runs. The copied program still carries the
  // signature the build gave it, and the tests that verify it without signing it first depend on
  // that.
  CodesignFiles() {
    test_support::writeFile(textFile_, "#!/bin/sh\necho not a program\n");
    fs::create_directory(keyDirectory_);
    test_support::writeFile(notAKey_, "secret\n");
    fs::copy_file(VELMCAM_PATH, program_);
  }

  // The arguments with @KEY, @TEXT, @PROGRAM, @KEYDIR, @NOTAKEY and @MISSING replaced by
  // the build's key and the files of this fixture.
  std::vector<std::string> resolve(const std::vector<std::string>& arguments) const {
    std::vector<std::string> resolved;
    // Only an argument that is a placeholder as a whole is replaced; everything else, such as an
    // option, an identifier or a ready path, passes through unchanged. @MISSING yields a path that
    // the fixture never creates.
    for (const std::string& argument : arguments) {
      if (argument == "@KEY")
        resolved.push_back(VELM_CODESIGN_KEY);
      else if (argument == "@TEXT")
        resolved.push_back(textFile_);
      else if (argument == "@PROGRAM")
        resolved.push_back(program_);
      else if (argument == "@KEYDIR")
        resolved.push_back(keyDirectory_);
      else if (argument == "@NOTAKEY")
        resolved.push_back(notAKey_);
      else if (argument == "@MISSING")
        resolved.push_back(directory_.path() / "missing");
      else
        resolved.push_back(argument);
    }
    return resolved;
  }

  // Must stay the first member: the initialisers below call its path(), and members are
  // initialised in the order of declaration.
  test_support::PrivateRuntimeDir directory_;
  fs::path textFile_ = directory_.path() / "script.sh";
  // Serves both as a key "file" that is really a directory and as a place for further key files.
  fs::path keyDirectory_ = directory_.path() / "keys";
  fs::path notAKey_ = directory_.path() / "not-a.key";
  fs::path program_ = directory_.path() / "program";
};

class CodesignIdentifier : public CodesignFiles, public testing::WithParamInterface<std::string> {};

// The copy is already signed when the test begins, so this covers replacing a signature; verifying
// must then report the new identifier.
TEST_P(CodesignIdentifier, SignsACopyAnewAndVerifiesIt) {
  auto signing = runSigner(resolve({"--key", "@KEY", "--identifier", GetParam(), "@PROGRAM"}));
  ASSERT_EQ(signing.status, kSuccess) << signing.errors;
  EXPECT_EQ(signing.output, "");
  auto checking = runSigner(resolve({"--verify", "@PROGRAM"}));
  EXPECT_EQ(checking.status, kSuccess) << checking.errors;
  EXPECT_EQ(checking.output, GetParam() + "\n");
  // Signing must leave the file executable by its owner, or the signed program could no longer be
  // run.
  EXPECT_TRUE((fs::status(program_).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

// Every kind of character an identifier may have, and the longest one.
INSTANTIATE_TEST_SUITE_P(Cases, CodesignIdentifier,
                         testing::Values("com.lumaferre.AZ-velm_09.copyz", std::string(255, 'x')),
                         [](const testing::TestParamInfo<std::string>& identifier) {
                           // GoogleTest allows only letters, digits and underscores in a test
                           // name, so the identifier with its dots and hyphen cannot serve as one;
                           // the length tells the two cases apart.
                           return identifier.param.size() == 255 ? std::string("Longest")
                                                                 : std::string("EveryKind");
                         });

TEST_F(CodesignFiles, KeyFileMayHaveWhiteSpaceAroundTheKey) {
  fs::path spaced = keyDirectory_ / "spaced.key";
  test_support::writeFile(spaced, " \n\t" + test_support::readFile(VELM_CODESIGN_KEY) + "\n\n");
  auto signing =
      runSigner(resolve({"--key", spaced, "--identifier", "com.lumaferre.velm", "@PROGRAM"}));
  EXPECT_EQ(signing.status, kSuccess) << signing.errors;
  EXPECT_EQ(runSigner(resolve({"--verify", "@PROGRAM"})).output, "com.lumaferre.velm\n");
}

TEST_F(CodesignFiles, VerifySaysWhyAChangedFileFails) {
  {
    // Opening for both reading and writing keeps the contents, where writing alone would empty the
    // file. The enclosing block closes the stream, so the changed byte is on disk before the
    // signer reads it.
    std::fstream file(program_, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 9 is in the padding of the ELF identification bytes: the file still parses as an ELF
    // program, so the failure comes from the signature check and not from a malformed header.
    file.seekp(9);
    file.put('\x01');
  }
  auto run = runSigner(resolve({"--verify", "@PROGRAM"}));
  EXPECT_EQ(run.status, kFailure);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.errors.find("the signature does not match the file or is not by the team's key"),
            std::string::npos)
      << run.errors;
}

// One command line that must be refused: arguments may hold the fixture's placeholders, and
// message is a fragment to be found in the error text.
struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  ExitStatus status;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const RefusalCase& refusal, std::ostream* out) {
  *out << refusal.name;
}

class CodesignRefusal : public CodesignFiles, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CodesignRefusal, ExplainsAndExitsNonZero) {
  // Kept to show that a refused run leaves its input alone, which matters for the cases that pass
  // @TEXT as the file to sign.
  std::string before = test_support::readFile(textFile_);
  auto run = runSigner(resolve(GetParam().arguments));
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.output, "");
  // rfind with position 0 can match only at the very start, so this checks that the errors begin
  // with the program's name.
  EXPECT_EQ(run.errors.rfind("velm-codesign: ", 0), 0u) << run.errors;
  EXPECT_NE(run.errors.find(GetParam().message), std::string::npos) << run.errors;
  EXPECT_EQ(test_support::readFile(textFile_), before);
}

// A command line that is wrong in itself ends with 2; a well-formed one whose key, file or
// signature fails ends with 1. The 256-character identifier is one over the longest accepted, 255.
// The script and /bin/true differ on purpose: the first is no ELF file at all, the second is one
// without a signature. VerifyAsAnotherIdentifier reads the signature from the build, so its
// message holds only while the build signs velmcam as com.lumaferre.velm.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodesignRefusal,
    testing::Values(
        RefusalCase{"NonElfFile",
                    {"--key", "@KEY", "--identifier", "com.lumaferre.velm", "@TEXT"},
                    kFailure,
                    "is not an ELF executable"},
        RefusalCase{"MissingKeyFile",
                    {"--key", "@MISSING", "--identifier", "com.lumaferre.velm", "@PROGRAM"},
                    kFailure,
                    "cannot read key file"},
        RefusalCase{"KeyFileThatIsADirectory",
                    {"--key", "@KEYDIR", "--identifier", "com.lumaferre.velm", "@PROGRAM"},
                    kFailure,
                    "cannot read key file"},
        RefusalCase{"KeyFileWithoutAKey",
                    {"--key", "@NOTAKEY", "--identifier", "com.lumaferre.velm", "@PROGRAM"},
                    kFailure,
                    "holds no signing key (expected 64 hex digits)"},
        RefusalCase{"MissingIdentifier",
                    {"--key", "@KEY", "@PROGRAM"},
                    kUsageError,
                    "missing --identifier"},
        RefusalCase{"IdentifierWithASpace",
                    {"--key", "@KEY", "--identifier", "com.lumaferre velm", "@PROGRAM"},
                    kUsageError,
                    "must be 1 to 255 letters, digits"},
        RefusalCase{"IdentifierTooLong",
                    {"--key", "@KEY", "--identifier", std::string(256, 'x'), "@PROGRAM"},
                    kUsageError,
                    "must be 1 to 255 letters, digits"},
        RefusalCase{"MissingKey",
                    {"--identifier", "com.lumaferre.velm", "@PROGRAM"},
                    kUsageError,
                    "missing --key"},
        RefusalCase{"MissingFile",
                    {"--key", "@KEY", "--identifier", "com.lumaferre.velm"},
                    kUsageError,
                    "missing the file to sign"},
        RefusalCase{"TwoFiles",
                    {"--key", "@KEY", "--identifier", "com.lumaferre.velm", "@PROGRAM", "@TEXT"},
                    kUsageError,
                    "one file at a time"},
        RefusalCase{
            "UnknownOption", {"--force", "@PROGRAM"}, kUsageError, "unknown option --force"},
        RefusalCase{"OptionWithoutValue", {"@PROGRAM", "--key"}, kUsageError, "--key needs a file"},
        RefusalCase{"VerifyWithSigningOptions",
                    {"--verify", "@PROGRAM", "--key", "@KEY"},
                    kUsageError,
                    "--verify takes only the file"},
        RefusalCase{"VerifyAsAnotherIdentifier",
                    {"--verify", "@PROGRAM", "--identifier", "com.example.other"},
                    kFailure,
                    "is signed as com.lumaferre.velm, not com.example.other"},
        RefusalCase{"VerifyUnsigned",
                    {"--verify", "@TEXT"},
                    kFailure,
                    "is not an ELF executable or its signature is malformed"},
        RefusalCase{"VerifyUnsignedProgram", {"--verify", "/bin/true"}, kFailure, "is not signed"},
        RefusalCase{"VerifyDirectory", {"--verify", "@KEYDIR"}, kFailure, "cannot read"},
        RefusalCase{"VerifyMissing", {"--verify", "@MISSING"}, kFailure, "cannot read"}),
    [](const testing::TestParamInfo<RefusalCase>& refusal) {
      // The names become part of the test names, so each must be unique in this table and free of
      // spaces and punctuation.
      return std::string(refusal.param.name);
    });

}  // namespace
