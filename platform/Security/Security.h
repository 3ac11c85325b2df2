#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Security/SecBase.h"
#include "Security/SecCode.h"
#include "Security/SecStaticCode.h"

// The memory image a process ran when it was proven, held open (its /proc pagemap, which
// stays bound to that image), so that whether it still runs it can be asked cheaply and by a
// process that may no longer look other processes up.
class SecCodeImage {
 public:
  // Takes ownership of `fd`, the process's pagemap opened before it was checked.
  explicit SecCodeImage(int fd) : fd_(fd) {}
  ~SecCodeImage();
  SecCodeImage(const SecCodeImage&) = delete;
  SecCodeImage& operator=(const SecCodeImage&) = delete;

  int fileDescriptor() const { return fd_; }
  // False once the process has executed another program, or ended: its old image is gone.
  bool stillRuns() const;

 private:
  int fd_;
};

// Who a running process is, as of one look at it: the executable it ran, and the signing
// identifier that this very file carries in a valid signature by the team's key and team
// identifier, given only when the running code passes the dynamic check too (see
// SecCodeCheckValidity: no library nobody vetted, no tracer).
struct SecCodeProcessIdentity {
  SecCodeExecutable executable;
  std::optional<std::string> signingID;
  // With an identifier: the image that proved it.
  std::shared_ptr<const SecCodeImage> image;
};

// The identity of the process held by `pidfd`. No identifier for an unsigned, altered,
// foreign-signed or malformed executable, a script (its interpreter is what runs), a
// process with an unvetted library mapped or a tracer attached. Nothing at all when the
// process has ended or its executable cannot be opened. Reads and hashes the executable
// (and any library that is not the system's) once per call: nothing is cached.
std::optional<SecCodeProcessIdentity> SecCodeCopyProcessIdentity(int pidfd);

// The identifier alone, of the identity above.
std::optional<std::string> SecCodeCopySigningIdentifierForProcess(int pidfd);

// The executable the process held by `pidfd` runs now; nothing once it has ended. Reads
// nothing but the file's status, so that it can be asked often: a process that has since
// executed another program, or whose file was changed, answers another one.
std::optional<SecCodeExecutable> SecCodeCopyExecutableOfProcess(int pidfd);

// The dynamic check alone (SecCodeCheckValidity), of the process held by `pidfd`: whether it
// runs `executable` with nothing but vetted code beside it, and untraced. Hashes only the
// libraries that are not the system's.
bool SecCodeCheckRunningCode(int pidfd, const SecCodeExecutable& executable);

// Moves the checks above into a helper process started now, as the platform leaves them
// to its security service: a process that then confines itself can no longer open other
// programs' executables; the helper can read them, but writes nothing and reaches nobody
// else. From here on, the calls above ask the helper; they answer nothing (or false) once
// the helper is gone. Start it before any other socket or file is opened that the helper
// should not hold. False when it cannot be started.
bool SecCodeStartVerificationService();
