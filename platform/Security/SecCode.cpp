#include "Security/SecCode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "Security/SecCodeVerificationService.h"
#include "Security/Security.h"

namespace {

// The pid a pidfd refers to, from its fdinfo; nothing when `fd` is no pidfd or its process
// has been reaped (the kernel then shows -1) or lives in a pid namespace we cannot see (0).
std::optional<int> pidOfPidfd(int pidfd) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t count = read(fd, text, sizeof text);
  close(fd);
  if (count <= 0) return std::nullopt;
  std::string_view info(text, static_cast<std::size_t>(count));
  // Only the start of a line counts, so that "NSpid:" is not read for "Pid:".
  std::size_t line = info.rfind("\nPid:", std::string_view::npos);
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view rest = info.substr(line + 5);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  int pid = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), pid).ec != std::errc() || pid <= 0)
    return std::nullopt;
  return pid;
}

// A pidfd turns readable when its process exits.
bool isRunning(int pidfd) {
  pollfd state{pidfd, POLLIN, 0};
  return poll(&state, 1, 0) == 0;
}

}  // namespace

SecCode::SecCode(int pidfd, int pid) : pidfd_(pidfd), pid_(pid) {}

SecCode::~SecCode() {
  close(pidfd_);
}

OSStatus SecCodeCopyGuestWithPidfd(int pidfd, SecCodeRef* guest) {
  std::optional<int> pid = pidOfPidfd(pidfd);
  if (!pid || !isRunning(pidfd)) return errSecCSNoSuchCode;
  int own = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errSecCSNoSuchCode;
  *guest = new SecCode(own, *pid);
  return noErr;
}

OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecStaticCodeRef* staticCode) {
  std::string exe = "/proc/" + std::to_string(code->pid()) + "/exe";
  int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  // Still running after the open means the pid named this process throughout: a pid is not
  // reused while its process exists, so the file is the one this process runs.
  if (!isRunning(code->pidfd())) {
    if (fd >= 0) close(fd);
    return errSecCSNoSuchCode;
  }
  if (fd < 0) return errSecCSStaticCodeNotFound;
  *staticCode = new SecStaticCode(fd);
  return noErr;
}

std::optional<std::string> security_detail::verifyInThisProcess(int pidfd) {
  SecCodeRef guest = nullptr;
  if (SecCodeCopyGuestWithPidfd(pidfd, &guest) != noErr) return std::nullopt;
  Ref<SecCode> code = Ref<SecCode>::adopt(guest);
  SecStaticCodeRef opened = nullptr;
  if (SecCodeCopyStaticCode(code.get(), &opened) != noErr) return std::nullopt;
  Ref<SecStaticCode> staticCode = Ref<SecStaticCode>::adopt(opened);
  SecCodeSigningInformation information;
  if (SecStaticCodeCheckValidity(staticCode.get()) != noErr ||
      SecCodeCopySigningInformation(staticCode.get(), &information) != noErr)
    return std::nullopt;
  return information.identifier;
}

std::optional<std::string> SecCodeCopySigningIdentifierForProcess(int pidfd) {
  if (security_detail::verificationServiceRunning())
    return security_detail::askVerificationService(pidfd);
  return security_detail::verifyInThisProcess(pidfd);
}
