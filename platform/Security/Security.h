#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Security/SecBase.h"
#include "Security/SecCode.h"
#include "Security/SecStaticCode.h"

// The executable file a process ran when it was looked at: one file of one file system, as
// it was then (a change to the file in place changes its change time).
struct SecCodeExecutable {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  bool operator==(const SecCodeExecutable&) const = default;
};

// Who a running process is, as of one look at it: the executable it ran, and the signing
// identifier that this very file carries in a valid signature by the team's key and team
// identifier, given only when the running code passes the dynamic check too (see
// SecCodeCheckValidity: no library nobody vetted, no tracer).
struct SecCodeProcessIdentity {
  SecCodeExecutable executable;
  std::optional<std::string> signingID;
};

// The identity of the process held by `pidfd`. No identifier for an unsigned, altered,
// foreign-signed or malformed executable, a script (its interpreter is what runs), a
// process with an unvetted library mapped or a tracer attached. Nothing at all when the
// process has ended or its executable cannot be opened. Reads and hashes the executable
// (and any library that is not the system's) once per call: nothing is cached.
std::optional<SecCodeProcessIdentity> SecCodeCopyProcessIdentity(int pidfd);

// The identifier alone, of the identity above.
std::optional<std::string> SecCodeCopySigningIdentifierForProcess(int pidfd);

// Whether the process held by `pidfd` still runs and still runs `executable`: false once
// it has executed another program, or the file was changed. Reads nothing but the file's
// status, so that it can be asked often.
bool SecCodeRunsExecutable(int pidfd, const SecCodeExecutable& executable);

// Moves the checks above into a helper process started now, as the platform leaves them
// to its security service: a process that then confines itself can no longer open other
// programs' executables; the helper can read them, but writes nothing and reaches nobody
// else. From here on, the calls above ask the helper; they answer nothing (or false) once
// the helper is gone. Start it before any other socket or file is opened that the helper
// should not hold. False when it cannot be started.
bool SecCodeStartVerificationService();
