#pragma once

#include <optional>

#include "Security/Security.h"

// Where the calls of Security.h do their checks: in this process, or in the verification
// service once SecCodeStartVerificationService has started it.
namespace security_detail {

std::optional<SecCodeProcessIdentity> identifyInThisProcess(int pidfd);
std::optional<SecCodeExecutable> executableInThisProcess(int pidfd);
bool checkRunningCodeInThisProcess(int pidfd, const SecCodeExecutable& executable);

bool verificationServiceRunning();
// The service's answers; nothing (or false) when it refuses, or is gone.
std::optional<SecCodeProcessIdentity> askVerificationServiceForIdentity(int pidfd);
std::optional<SecCodeExecutable> askVerificationServiceForExecutable(int pidfd);
bool askVerificationServiceToCheckRunningCode(int pidfd, const SecCodeExecutable& executable);

}  // namespace security_detail
