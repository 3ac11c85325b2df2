/*
 * Checks that a running process is identified by the signature in its program file, and that
 * altered, foreign or missing signatures give no identifier. The tests copy a small helper program
 * into a private directory, sign it with the signing tool, perhaps alter its bytes, start it and
 * ask about it through its pidfd. A file must be finished before it is started, and a child must
 * have reported ready before it is asked about. The last tests cover what surrounds the signature:
 * exited processes, leaked descriptors, scripts, wrong descriptors and reused pids.
 */
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "Security/Security.h"
#include "System/pidfd.h"
#include "support/ChildProcess.h"
#include "support/CodeSigner.h"
#include "support/Files.h"
#include "support/PrivateRuntimeDir.h"

// Handed to the raw execve in startWithPid, which takes the environment explicitly.
extern char** environ;

namespace {

using test_support::ChildProcess;
using test_support::PrivateRuntimeDir;
using test_support::readFile;
using test_support::writeFile;
namespace fs = std::filesystem;

const std::string kHelperIdentifier = "com.lumaferre.velm.signing-test-helper";

// A key pair nobody else has: the seed as hex, as the signer reads it.
fs::path makeForeignKey(const fs::path& directory) {
  // Thirty-two random bytes become 64 hex digits. The mask and the zero padding keep each byte at
  // exactly two, so 10 is written "0a".
  std::random_device random;
  std::string seed;
  for (int index = 0; index < 32; ++index) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(random() & 0xff));
    seed += digits;
  }
  fs::path key = directory / "foreign.key";
  writeFile(key, seed + "\n");
  return key;
}

// The members are public because the lambdas in the table of altered cases call helperCopy from
// outside the class.
class SecCodeTest : public testing::Test {
 public:
  // A copy of the helper program, signed as `identifier` unless `key` is empty.
  fs::path helperCopy(const std::string& name, const std::string& identifier = kHelperIdentifier,
                      const std::string& key = VELM_CODESIGN_KEY,
                      std::vector<std::string> extraArguments = {}) {
    fs::path copy = directory_.path() / name;
    // Throws if the name is already there, so a test must give each of its copies a name of its
    // own.
    fs::copy_file(SIGNING_TEST_HELPER, copy);
    if (!key.empty()) {
      std::vector<std::string> arguments{"--key", key, "--identifier", identifier};
      arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
      arguments.push_back(copy.string());
      test_support::SignerRun signing = test_support::runSigner(arguments);
      // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
      // value.
      EXPECT_EQ(signing.status, (test_support::ExitStatus{0, std::nullopt})) << signing.errors;
    }
    return copy;
  }

  // Starts `program` and waits until it runs its own code.
  std::unique_ptr<ChildProcess> start(const fs::path& program) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{program.string()});
    EXPECT_EQ(child->readLine(ChildProcess::Stream::standardOutput), "ready");
    return child;
  }

  // Gives the status of opening the file if that already fails, otherwise that of checking it, so
  // a case can expect an error from either step.
  static OSStatus staticValidity(const fs::path& path) {
    SecStaticCodeRef opened = nullptr;
    if (OSStatus status = SecStaticCodeCreateWithPath(path.c_str(), &opened); status != noErr)
      return status;
    // The create call hands over a reference; adopting it lets the Ref release it on return.
    Ref<SecStaticCode> code = Ref<SecStaticCode>::adopt(opened);
    return SecStaticCodeCheckValidity(code.get());
  }

  PrivateRuntimeDir directory_;
};

TEST_F(SecCodeTest, SignedHelperIsRecognisedWithItsIdentifier) {
  auto child = start(helperCopy("signed"));
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), kHelperIdentifier);
  // Asking again reads the file again and gives the same answer.
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), kHelperIdentifier);
}

TEST_F(SecCodeTest, SignatureSurvivesCopyingAndResigningReplacesIt) {
  fs::path signedOnce = helperCopy("signed");
  fs::path copied = directory_.path() / "copied";
  fs::copy_file(signedOnce, copied);
  const std::string renamed = "com.lumaferre.velm.renamed";
  auto resigning = test_support::runSigner(
      {"--key", VELM_CODESIGN_KEY, "--identifier", renamed, copied.string()});
  ASSERT_EQ(resigning.status, (test_support::ExitStatus{0, std::nullopt})) << resigning.errors;
  // A second signature replaces the first, so the sizes differ only by the identifiers: 38
  // characters against 26 makes the re-signed copy 12 bytes smaller. A signature appended to the
  // old one would make it larger.
  EXPECT_EQ(fs::file_size(copied) + kHelperIdentifier.size(),
            fs::file_size(signedOnce) + renamed.size());

  auto original = start(signedOnce);
  auto renamedChild = start(copied);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(original->pidfd()), kHelperIdentifier);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(renamedChild->pidfd()), renamed);
}

// Each case alters a signed helper (or signs it otherwise); the result still runs, and
// running it proves nothing.
struct AlteredCase {
  const char* name;
  // Applies to the check of the file; asking about the process gives nullopt in all the cases,
  // whatever the reason.
  OSStatus expectedStatus;
  // Called inside the running test and not when the table is built, because it needs the fixture
  // and its directory.
  std::function<fs::path(SecCodeTest&, const fs::path& directory)> make;
};

class SecCodeAltered : public SecCodeTest, public testing::WithParamInterface<AlteredCase> {};

// Found by googletest through the argument's type; otherwise it would print the struct as raw
// bytes.
void PrintTo(const AlteredCase& altered, std::ostream* out) {
  *out << altered.name;
}

// Must run before the program is started, as Linux refuses to open a running executable for
// writing.
void alterFile(const fs::path& path, const std::function<void(std::string&)>& change) {
  std::string bytes = readFile(path);
  change(bytes);
  writeFile(path, bytes);
}

// start also expects the ready line, so a missing identifier cannot be put down to a program that
// the alteration kept from running.
TEST_P(SecCodeAltered, IsNotRecognised) {
  fs::path program = GetParam().make(*this, directory_.path());
  EXPECT_EQ(staticValidity(program), GetParam().expectedStatus);
  auto child = start(program);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), std::nullopt);
}

// Where the identifiers sit: just before the signature and its footer.
constexpr std::size_t kSignatureAndFooter = 64 + 16;

// The cases rely on this order at the end of a signed file: identifier, team, 64 bytes of
// signature, 16 of footer. The footer's last eight bytes are the two lengths, identifier first,
// each with its low byte in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecCodeAltered,
    testing::Values(
        AlteredCase{"Unsigned", errSecCSUnsigned,
                    [](SecCodeTest& test, const fs::path&) {
                      return test.helperCopy("unsigned", kHelperIdentifier, "");
                    }},
        AlteredCase{"OneByteOfTheProgramChanged", errSecCSSignatureFailed,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("changed");
                      // Padding of the ELF identification, which the loader ignores.
                      alterFile(program, [](std::string& bytes) { bytes[9] ^= 1; });
                      return program;
                    }},
        AlteredCase{"IdentifierRewritten", errSecCSSignatureFailed,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("rewritten", "com.lumaferre.velx");
                      alterFile(program, [](std::string& bytes) {
                        // Finds the identifier's last character. In a file of 1000 bytes with a
                        // team of ten characters, the team starts at 1000 - 80 - 10 = 910, so this
                        // is byte 909, the "x" of "velx".
                        std::size_t at = bytes.size() - kSignatureAndFooter -
                                         std::string(VELM_TEAM_ID).size() - 1;
                        bytes[at] = 'm';  // now reads the host's identifier
                      });
                      return program;
                    }},
        AlteredCase{"SignedByAnotherKey", errSecCSSignatureFailed,
                    [](SecCodeTest& test, const fs::path& directory) {
                      return test.helperCopy("foreign", kHelperIdentifier,
                                             makeForeignKey(directory).string());
                    }},
        AlteredCase{"SignedForAnotherTeam", errSecCSReqFailed,
                    [](SecCodeTest& test, const fs::path&) {
                      // The key is the right one and the signature holds, so the refusal is about
                      // the team and has a status of its own.
                      return test.helperCopy("other-team", kHelperIdentifier, VELM_CODESIGN_KEY,
                                             {"--team", "OTHERTEAM1"});
                    }},
        AlteredCase{"LastByteCutOff", errSecCSUnsigned,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("cut");
                      // The footer is no longer whole at the end of the file, so the program
                      // counts as unsigned and not as damaged.
                      fs::resize_file(program, fs::file_size(program) - 1);
                      return program;
                    }},
        // Everything before the footer moves by a byte, so the identifier now begins
        // with the program's last byte (of its section headers, a zero): no identifier.
        AlteredCase{"SignatureShortened", errSecCSBadObjectFormat,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("shortened");
                      alterFile(program, [](std::string& bytes) {
                        bytes.erase(bytes.size() - kSignatureAndFooter, 1);
                      });
                      return program;
                    }},
        AlteredCase{"IdentifierLengthOver255", errSecCSBadObjectFormat,
                    [](SecCodeTest& test, const fs::path&) {
                      // A one in that byte adds 256, so the length of 38 reads as 294.
                      fs::path program = test.helperCopy("long-identifier");
                      // The second byte of the identifier's length in the footer.
                      alterFile(program, [](std::string& bytes) { bytes[bytes.size() - 7] = 1; });
                      return program;
                    }},
        AlteredCase{"TeamLengthOver255", errSecCSBadObjectFormat,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("long-team");
                      alterFile(program, [](std::string& bytes) { bytes[bytes.size() - 3] = 1; });
                      return program;
                    }},
        // Refused without a byte read: hashing a hole of 64 GiB would take a minute.
        AlteredCase{"PaddedBeyondTheLargestChecked", errSecCSTooBig,
                    [](SecCodeTest& test, const fs::path& directory) {
                      fs::path padded = directory / "padded";
                      // The suffix makes the shift 64 bits wide; 64 shifted by 30 does not fit an
                      // int.
                      EXPECT_TRUE(test_support::copyPaddedBeforeSignature(
                          test.helperCopy("to-pad"), padded, 64ull << 30));
                      return padded;
                    }},
        AlteredCase{"BoundaryBetweenIdentifiersMoved", errSecCSSignatureFailed,
                    [](SecCodeTest& test, const fs::path&) {
                      fs::path program = test.helperCopy("moved");
                      // The same bytes, read as one more of identifier and one less of team.
                      alterFile(program, [](std::string& bytes) {
                        // The lengths go from 38 to 39 and down by one for the team, so their sum
                        // and all the bytes they cover stay the same. Only a signature that takes
                        // in the lengths can notice.
                        ++bytes[bytes.size() - 8];
                        --bytes[bytes.size() - 4];
                      });
                      return program;
                    }}),
    [](const testing::TestParamInfo<AlteredCase>& altered) {
      // Names the cases in the test list, where they would otherwise be numbered.
      return std::string(altered.param.name);
    });

TEST_F(SecCodeTest, ProcessThatHasExitedIsNotRecognised) {
  auto child = start(helperCopy("signed"));
  ASSERT_TRUE(child->sendSignal(SIGKILL));
  ASSERT_TRUE(child->waitForExit());
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), std::nullopt);  // a zombie
  // Until now the zombie still held its pid. Reaping gives that up, while the pidfd is asked about
  // once more.
  child->reap();
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), std::nullopt);  // gone
}

std::size_t openDescriptorCount() {
  // The iterator's own descriptor is counted too, but equally in each call, so it cancels out when
  // two counts are compared.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(SecCodeTest, LeavesNoDescriptorOpen) {
  auto running = start(helperCopy("signed"));
  auto unsignedChild = start(helperCopy("unsigned", kHelperIdentifier, ""));
  auto exited = start(helperCopy("exited"));
  exited->reap();
  // Taken once all three children are started and one is reaped, so that only the queries lie
  // between the two counts. The children stand for three ways through the query: identified,
  // unsigned and already gone.
  std::size_t before = openDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(running->pidfd()), kHelperIdentifier);
    EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(unsignedChild->pidfd()), std::nullopt);
    EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(exited->pidfd()), std::nullopt);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(SecCodeTest, ScriptIsJudgedByItsInterpreter) {
  fs::path script = directory_.path() / "script";
  // For a script the kernel runs the interpreter, so the process's executable is the shell. The
  // sleep keeps it alive while it is asked about, and the echo after it keeps sleep from being the
  // last command, which a shell may run in its own place.
  writeFile(script, "#!/bin/sh\necho ready\nsleep 600\necho done\n");
  fs::permissions(script, fs::perms::owner_all);
  auto child = start(script);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(child->pidfd()), std::nullopt);
}

// Tries an open descriptor of the wrong kind and then a number that is no descriptor; both must
// give no identifier.
TEST_F(SecCodeTest, WhatIsNoPidfdIsNotRecognised) {
  int file = open(SIGNING_TEST_HELPER, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(file), std::nullopt);
  close(file);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(-1), std::nullopt);
}

// A process started with a chosen pid (clone3 with set_tid), writing to `output`.
// -1 with errno set when the kernel does not allow it.
pid_t startWithPid(pid_t pid, const fs::path& program, int output) {
  clone_args arguments{};
  // Without SIGCHLD as its exit signal, the plain waitpid in the test would not find the child.
  arguments.exit_signal = SIGCHLD;
  arguments.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  // One entry asks for the pid in the caller's own pid namespace only.
  arguments.set_tid_size = 1;
  long child = syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child == 0) {
    // Plain system calls only, between a raw clone and the exec.
    const char* argv[] = {program.c_str(), nullptr};
    // The copy made by dup3 has no close-on-exec flag, so standard output survives the exec while
    // the pipe's own ends are closed by it.
    syscall(SYS_dup3, output, STDOUT_FILENO, 0);
    syscall(SYS_execve, argv[0], argv, environ);
    // Reached only if the exec fails; the child must not return into a second copy of the test.
    syscall(SYS_exit_group, 127);
  }
  return static_cast<pid_t>(child);
}

TEST_F(SecCodeTest, PidReusedByAnotherProgramIsNotMistakenForTheSignedOne) {
  fs::path other = helperCopy("other", "com.lumaferre.velm.other");
  auto first = start(helperCopy("signed"));
  pid_t pid = first->pid();
  // Frees the number for the second process, while first keeps its pidfd to the one that is gone.
  first->reap();
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  pid_t second = startWithPid(pid, other, pipeEnds[1]);
  // Saved at once, since the close that follows may change errno.
  int startError = errno;
  // With the parent's write end closed, the read below ends if the child dies without writing, and
  // does not wait for ever.
  close(pipeEnds[1]);
  if (second < 0) {
    close(pipeEnds[0]);
    // EPERM means the test lacks the privilege to choose a pid, EEXIST that another process took
    // the number first. Other errors are failures.
    if (startError == EPERM || startError == EEXIST)
      GTEST_SKIP() << "the kernel does not give this test the freed pid: "
                   << std::strerror(startError);
    FAIL() << "clone3: " << std::strerror(startError);
  }
  // The pid cannot pass to yet another process here, because the child has not been reaped.
  int secondPidfd = pidfd_open(second, 0);
  char ready[6] = {};
  // Six bytes are "ready" and its newline; after them the child is known to be past the exec.
  EXPECT_EQ(read(pipeEnds[0], ready, 6), 6);
  close(pipeEnds[0]);

  // If the numbers differed, the two answers below would say nothing about reuse.
  EXPECT_EQ(second, pid);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(first->pidfd()), std::nullopt);
  EXPECT_EQ(SecCodeCopySigningIdentifierForProcess(secondPidfd), "com.lumaferre.velm.other");

  // No ChildProcess owns this one, so it is ended and reaped by hand. The checks above are not
  // fatal, so a failed one still leads here.
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  close(secondPidfd);
}

}  // namespace
