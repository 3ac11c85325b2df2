#include "Security/SecCode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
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

SecCodeExecutable executableOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

}  // namespace

SecCode::SecCode(int pidfd, int pid, int procDirectory)
    : pidfd_(pidfd), pid_(pid), procDirectory_(procDirectory) {}

SecCode::~SecCode() {
  close(procDirectory_);
  close(pidfd_);
}

OSStatus SecCodeCopyGuestWithPidfd(int pidfd, SecCodeRef* guest) {
  std::optional<int> pid = pidOfPidfd(pidfd);
  if (!pid) return errSecCSNoSuchCode;
  std::string path = "/proc/" + std::to_string(*pid);
  int procDirectory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Still running after the open means the pid named this process throughout: a pid is not
  // reused while its process exists, so the directory is this process's for good (once the
  // process is gone, nothing can be opened in it).
  if (procDirectory < 0 || !isRunning(pidfd)) {
    if (procDirectory >= 0) close(procDirectory);
    return errSecCSNoSuchCode;
  }
  int own = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    close(procDirectory);
    return errSecCSNoSuchCode;
  }
  *guest = new SecCode(own, *pid, procDirectory);
  return noErr;
}

OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecStaticCodeRef* staticCode) {
  int fd = openat(code->procDirectory(), "exe", O_RDONLY | O_CLOEXEC);
  if (!isRunning(code->pidfd())) {
    if (fd >= 0) close(fd);
    return errSecCSNoSuchCode;
  }
  if (fd < 0) return errSecCSStaticCodeNotFound;
  *staticCode = new SecStaticCode(fd);
  return noErr;
}

OSStatus SecCodeCopyExecutable(SecCodeRef code, SecCodeExecutable* executable) {
  struct stat status {};
  bool found = fstatat(code->procDirectory(), "exe", &status, 0) == 0;
  if (!isRunning(code->pidfd())) return errSecCSNoSuchCode;
  if (!found) return errSecCSStaticCodeNotFound;
  *executable = executableOf(status);
  return noErr;
}

namespace {

Ref<SecCode> guestOf(int pidfd) {
  SecCodeRef guest = nullptr;
  if (SecCodeCopyGuestWithPidfd(pidfd, &guest) != noErr) return {};
  return Ref<SecCode>::adopt(guest);
}

}  // namespace

SecCodeImage::~SecCodeImage() {
  if (fd_ >= 0) close(fd_);
}

bool SecCodeImage::stillRuns() const {
  // Bound to the memory of the image it was opened on, which has no users once the process
  // has executed another program or ended: then it reads as empty. Asked for every buffer
  // a host sends, so it reads the entry of one page, which needs no text made.
  std::uint64_t firstPage;
  return pread(fd_, &firstPage, sizeof firstPage, 0) == static_cast<ssize_t>(sizeof firstPage);
}

std::optional<SecCodeProcessIdentity> security_detail::identifyInThisProcess(int pidfd) {
  Ref<SecCode> code = guestOf(pidfd);
  if (!code) return std::nullopt;
  // Opened before the checks: should the process execute another program meanwhile, this
  // image is already gone, and it proves nothing.
  auto image = std::make_shared<const SecCodeImage>(
      openat(code->procDirectory(), "pagemap", O_RDONLY | O_CLOEXEC));
  SecStaticCodeRef opened = nullptr;
  if (SecCodeCopyStaticCode(code.get(), &opened) != noErr) return std::nullopt;
  Ref<SecStaticCode> staticCode = Ref<SecStaticCode>::adopt(opened);
  struct stat status {};
  if (fstat(staticCode->fileDescriptor(), &status) != 0) return std::nullopt;
  SecCodeProcessIdentity identity{executableOf(status), std::nullopt, nullptr};
  SecCodeSigningInformation information;
  if (image->fileDescriptor() >= 0 && SecStaticCodeCheckValidity(staticCode.get()) == noErr &&
      SecCodeCheckValidity(code.get(), identity.executable) == noErr &&
      SecCodeCopySigningInformation(staticCode.get(), &information) == noErr) {
    identity.signingID = information.identifier;
    identity.image = std::move(image);
  }
  return identity;
}

// Asked for every buffer a host sends, so it makes no SecCode: the status of the file the
// pid runs, then the pidfd's word that the pid was its process's all along.
std::optional<SecCodeExecutable> security_detail::executableInThisProcess(int pidfd) {
  std::optional<int> pid = pidOfPidfd(pidfd);
  if (!pid) return std::nullopt;
  std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  struct stat status {};
  bool found = stat(exe.c_str(), &status) == 0;
  if (!found || !isRunning(pidfd)) return std::nullopt;
  return executableOf(status);
}

bool security_detail::checkRunningCodeInThisProcess(int pidfd,
                                                    const SecCodeExecutable& executable) {
  Ref<SecCode> code = guestOf(pidfd);
  return code && SecCodeCheckValidity(code.get(), executable) == noErr;
}

std::optional<SecCodeProcessIdentity> SecCodeCopyProcessIdentity(int pidfd) {
  if (security_detail::verificationServiceRunning())
    return security_detail::askVerificationServiceForIdentity(pidfd);
  return security_detail::identifyInThisProcess(pidfd);
}

std::optional<std::string> SecCodeCopySigningIdentifierForProcess(int pidfd) {
  std::optional<SecCodeProcessIdentity> identity = SecCodeCopyProcessIdentity(pidfd);
  return identity ? identity->signingID : std::nullopt;
}

std::optional<SecCodeExecutable> SecCodeCopyExecutableOfProcess(int pidfd) {
  if (security_detail::verificationServiceRunning())
    return security_detail::askVerificationServiceForExecutable(pidfd);
  return security_detail::executableInThisProcess(pidfd);
}

bool SecCodeCheckRunningCode(int pidfd, const SecCodeExecutable& executable) {
  if (security_detail::verificationServiceRunning())
    return security_detail::askVerificationServiceToCheckRunningCode(pidfd, executable);
  return security_detail::checkRunningCodeInThisProcess(pidfd, executable);
}
