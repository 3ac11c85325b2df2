#pragma once

#include "Sandbox/Sandbox.h"

// The two layers of the sandbox, each over one kernel interface.
namespace sandbox_detail {

// Confines file access, and TCP where the kernel can, in every thread of the process. The
// calling thread must have no-new-privileges set.
// Returns the Landlock ABI in force, or 0 when the kernel has no Landlock.
int confineFiles(const SandboxProfile& profile);

// Loads the system-call filter into every thread. False when the kernel refused it.
bool confineSystemCalls();

}  // namespace sandbox_detail
