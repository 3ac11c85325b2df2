#pragma once

#include "CoreFoundation/CoreFoundation.h"
#include "Security/SecBase.h"
#include "Security/SecStaticCode.h"

// Running code: a process, held by a pidfd so that a recycled pid can never stand in for it.
class SecCode final : public NSObject {
 public:
  // Takes ownership of `pidfd`.
  SecCode(int pidfd, int pid);
  ~SecCode() override;

  int pidfd() const { return pidfd_; }
  int pid() const { return pid_; }

 private:
  int pidfd_;
  int pid_;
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
