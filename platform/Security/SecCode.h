#pragma once

#include "CoreFoundation/CoreFoundation.h"
#include "Security/SecBase.h"
#include "Security/SecStaticCode.h"

// Running code: a process, held by a pidfd so that a recycled pid can never stand in for it,
// and its /proc directory, opened while it ran, so that every file read there is its own.
class SecCode final : public NSObject {
 public:
  // Takes ownership of both descriptors.
  SecCode(int pidfd, int pid, int procDirectory);
  ~SecCode() override;

  int pidfd() const { return pidfd_; }
  int pid() const { return pid_; }
  int procDirectory() const { return procDirectory_; }

 private:
  int pidfd_;
  int pid_;
  int procDirectory_;
};

using SecCodeRef = SecCode*;

// The process that `pidfd` refers to (the platform asks for a pid; a pidfd is the form that
// cannot be recycled). `pidfd` stays the caller's. errSecCSNoSuchCode when it is no pidfd or
// its process has ended.
OSStatus SecCodeCopyGuestWithPidfd(int pidfd, SecCodeRef* guest);

// The executable file that the kernel runs for `code` (for a script, its interpreter),
// opened through /proc and confirmed afterwards to belong to the same, still running,
// process. errSecCSNoSuchCode when the process has ended, errSecCSStaticCodeNotFound when
// its executable cannot be opened.
OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecStaticCodeRef* staticCode);

// The executable file `code` runs now, by its status. errSecCSNoSuchCode when the process
// has ended, errSecCSStaticCodeNotFound when the file cannot be looked at.
OSStatus SecCodeCopyExecutable(SecCodeRef code, SecCodeExecutable* executable);

// The dynamic check, as the hardened runtime's library validation makes it: `code` runs
// `executable` (one whose signature was found valid), every file it has mapped executable
// is that executable, a library of the system's (root's, in the system's library
// directories, which only root may change) or a file the team signed, and nothing traces
// it. Memory made executable without a file (a JIT's) is not judged. errSecCSGuestInvalid
// when any of that fails, errSecCSNoSuchCode when the process has ended.
OSStatus SecCodeCheckValidity(SecCodeRef code, const SecCodeExecutable& executable);
