#include "Sandbox/Sandbox.h"

#include <sys/prctl.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Sandbox/SandboxLayers.h"

namespace {

std::mutex confinementLock;
SandboxConfinement inForce;
bool entered = false;

}  // namespace

std::string SandboxConfinement::description() const {
  std::string text;
  if (landlockABI > 0) text = "files (Landlock ABI " + std::to_string(landlockABI) + ")";
  if (systemCalls) text += std::string(text.empty() ? "" : ", ") + "system calls (seccomp)";
  return text.empty() ? "none" : text;
}

namespace {

// The sanitizers of test builds read the process's own /proc entries and their
// suppression files, at exit too.
SandboxProfile withSanitizerNeeds(SandboxProfile profile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  profile.readablePaths.push_back("/proc/" + std::to_string(getpid()));
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    if (!options) continue;
    std::string text = options;
    std::size_t at = text.find("suppressions=");
    if (at == std::string::npos) continue;
    at += std::strlen("suppressions=");
    profile.readablePaths.push_back(text.substr(at, text.find(':', at) - at));
  }
#endif
  return profile;
}

}  // namespace

SandboxConfinement sandbox_enter(const SandboxProfile& requested) {
  SandboxProfile profile = withSanitizerNeeds(requested);
  std::lock_guard guard(confinementLock);
  if (entered) return inForce;  // a sandbox is for the rest of the process
  entered = true;
  // Both layers need it, and it keeps a program started later from gaining rights.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  std::string filesFailure;
  inForce.landlockABI = sandbox_detail::confineFiles(profile, &filesFailure);
  inForce.systemCalls = sandbox_detail::confineSystemCalls();
  if (inForce.landlockABI == 0) {
    std::fprintf(stderr, "sandbox: %s; file access is not confined\n", filesFailure.c_str());
  }
  if (!inForce.systemCalls) {
    std::fprintf(
        stderr,
        "sandbox: the kernel refused the system-call filter; system calls are not confined\n");
  }
  return inForce;
}

SandboxConfinement sandbox_confinement() {
  std::lock_guard guard(confinementLock);
  return inForce;
}
