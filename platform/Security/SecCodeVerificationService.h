#pragma once

#include <optional>
#include <string>

// Where SecCodeCopySigningIdentifierForProcess does its checks: in this process, or in the
// verification service once SecCodeStartVerificationService has started it.
namespace security_detail {

std::optional<std::string> verifyInThisProcess(int pidfd);

bool verificationServiceRunning();
// The service's answer; nothing when it refuses, or is gone.
std::optional<std::string> askVerificationService(int pidfd);

}  // namespace security_detail
