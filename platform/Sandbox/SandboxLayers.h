#pragma once

#include <string>

#include "Sandbox/Sandbox.h"

// The two layers of the sandbox, each over one kernel interface.
namespace sandbox_detail {

// Confines file access, and TCP and signals where the kernel can, in every thread of the
// process. The calling thread must have no-new-privileges set.
// Returns the Landlock ABI in force, or 0, with the reason, when none is.
int confineFiles(const SandboxProfile& profile, std::string* failure);

// Loads the system-call filter into every thread. False when the kernel refused it.
bool confineSystemCalls();

}  // namespace sandbox_detail
