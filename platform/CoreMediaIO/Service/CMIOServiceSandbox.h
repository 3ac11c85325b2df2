#pragma once

#ifndef VELM_LINKS_CMIO_SERVICE
#error "the camera service: only an extension's executable links VelmCMIOService"
#endif

#include <string>

#include "Sandbox/Sandbox.h"

// The camera service's confinement, where the platform has its app sandbox: the extension
// reads what drawing and its libraries need, writes only its own socket directory, and
// has no network, no programs to run and no other process to reach into.
SandboxProfile CMIOServiceSandboxProfile(const std::string& socketDirectory);
