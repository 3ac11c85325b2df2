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

// Moves the checks above into a helper process started now, as the platform leaves them
// to its security service: a process that then confines itself can no longer open other
// programs' executables; the helper can read them, but writes nothing and reaches nobody
// else. From here on, SecCodeCopySigningIdentifierForProcess asks the helper; it answers
// nothing once the helper is gone. Start it before any other socket or file is opened
// that the helper should not hold. False when it cannot be started.
bool SecCodeStartVerificationService();
