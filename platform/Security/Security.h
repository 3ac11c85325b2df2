#pragma once

#include <optional>
#include <string>

#include "Security/SecBase.h"
#include "Security/SecCode.h"
#include "Security/SecStaticCode.h"

// Who a peer process is, proven: the signing identifier that the executable run by the
// process held by `pidfd` carries in a valid signature by the team's key and team
// identifier. Nothing for an unsigned, altered, foreign-signed or malformed executable, a
// script (its interpreter is what runs), and a process that has ended. Reads and hashes the
// executable once per call.
std::optional<std::string> SecCodeCopySigningIdentifierForProcess(int pidfd);
