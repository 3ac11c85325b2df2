#include "CoreMediaIO/Wire/CMIOPeerTrust.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Security/Security.h"
#include "testing/FaultInjection.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; Debian 12's headers predate it
#endif

namespace cmio_trust {
namespace {

std::optional<ucred> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

// The kernel's pidfd for the very process that connected (Linux 6.5 and later).
CMIOFileDescriptor kernelPidfd(int socket) {
  if (platform_testing::takeFault("cmio_trust.kernelPidfd")) return {};
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0 || size != sizeof pidfd)
    return {};
  return CMIOFileDescriptor(pidfd);
}

// Whether the process a pidfd holds has not been reaped, so that its pid is still its own.
bool stillHoldsItsPid(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool stampSenders(int socket) {
  int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

bool isPrivateDirectory(const std::filesystem::path& path, std::string* reason) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    *reason = path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    *reason = path.string() + " is not a directory";
  } else if (status.st_uid != geteuid()) {
    *reason = path.string() + " belongs to another user";
  } else if ((status.st_mode & 077) != 0) {
    *reason = path.string() + " is open to other users";
  } else {
    return true;
  }
  return false;
}

// `directory`, made with mode 0700 when `create` and absent, when it is private.
std::optional<std::filesystem::path> usableDirectory(const std::filesystem::path& directory,
                                                     bool create, std::string* reason) {
  // mkdir never follows a symlink that is already there; the check below refuses one.
  if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *reason = directory.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!isPrivateDirectory(directory, reason)) return std::nullopt;
  return directory;
}

}  // namespace

std::optional<std::filesystem::path> serviceDirectory(bool create, std::string* reason,
                                                      std::string* notice) {
  std::string ignored;
  if (!reason) reason = &ignored;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    if (!isPrivateDirectory(runtime, reason)) return std::nullopt;
    return usableDirectory(std::filesystem::path(runtime) / "CoreMediaIO", create, reason);
  }
  const char* temporary = std::getenv("TMPDIR");
  std::filesystem::path shared = std::filesystem::path(
      temporary && temporary[0] == '/' ? temporary : "/tmp") / ("CoreMediaIO-" + std::to_string(geteuid()));
  std::optional<std::filesystem::path> directory = usableDirectory(shared, create, reason);
  struct stat standing {};
  if (directory || lstat(shared.c_str(), &standing) != 0) return directory;
  // Something else took the name first: service and clients alike go to the user's home.
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  std::string taken = *reason;
  directory = usableDirectory(std::filesystem::path(home) / ".CoreMediaIO", create, reason);
  if (!directory) {
    *reason = taken + "; " + *reason;
  } else if (notice) {
    *notice = taken + ": using " + directory->string() + " instead";
  }
  return directory;
}

std::optional<Peer> admitClient(int socket, std::string* reason) {
  std::optional<ucred> credentials = peerCredentials(socket);
  if (!credentials) {
    *reason = "the kernel does not say who the peer is";
    return std::nullopt;
  }
  if (credentials->uid != geteuid()) {
    *reason = "the peer belongs to another user";
    return std::nullopt;
  }
  Peer peer;
  peer.pid = credentials->pid;
  peer.uid = credentials->uid;
  peer.pidfd = kernelPidfd(socket);
  if (!peer.pidfd) {
    peer.pidfd = CMIOFileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0)));
    peer.mustProveItself = true;
  }
  if (!peer.pidfd) {
    *reason = "the peer's process cannot be held";
    return std::nullopt;
  }
  if (!stampSenders(socket)) {
    *reason = "the kernel does not say who sends";
    return std::nullopt;
  }
  // Of the process the pidfd holds: the one that connected, or one that must still prove
  // it. Only its status is read here; what the file proves is asked when it matters.
  peer.executable = SecCodeCopyExecutableOfProcess(peer.pidfd.get());
  return peer;
}

bool saidNothingYet(int socket) {
  pollfd waiting{socket, POLLIN, 0};
  return poll(&waiting, 1, 0) == 0;
}

bool sentByThePeer(const Peer& peer, const std::optional<ucred>& sender) {
  return sender && sender->pid == peer.pid && sender->uid == peer.uid;
}

namespace {

std::shared_ptr<const SecCodeImage> provenImage(const Peer& peer) {
  std::lock_guard guard(peer.proven->lock);
  return peer.proven->image;
}

}  // namespace

bool keepsItsExecutable(const Peer& peer) {
  std::shared_ptr<const SecCodeImage> image = provenImage(peer);
  return !image || image->stillRuns();
}

bool keepsItsCodeVetted(const Peer& peer) {
  std::shared_ptr<const SecCodeImage> image = provenImage(peer);
  return !image ||
         (image->stillRuns() && SecCodeCheckRunningCode(peer.pidfd.get(), *peer.executable));
}

std::optional<cmio_wire::Challenge> challenge() {
  cmio_wire::Challenge challenge;
  if (getrandom(challenge.nonce.data(), challenge.nonce.size(), 0) !=
      static_cast<ssize_t>(challenge.nonce.size())) {
    return std::nullopt;
  }
  return challenge;
}

bool acceptProof(const Peer& peer, const cmio_wire::Challenge& challenge,
                 const cmio_wire::Proof& proof, const std::optional<ucred>& sender) {
  // The answer may only come after the challenge, and so after the pidfd was opened.
  return proof.nonce == challenge.nonce && sentByThePeer(peer, sender) &&
         stillHoldsItsPid(peer.pidfd.get());
}

bool trustService(int socket) {
  std::optional<ucred> credentials = peerCredentials(socket);
  return credentials && credentials->uid == geteuid();
}

CMIOClientIdentity identityOf(const Peer& peer) {
  // Its own hold on the process: the extension may ask after the peer has gone.
  auto pidfd = std::make_shared<CMIOFileDescriptor>(fcntl(peer.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  std::optional<SecCodeExecutable> admitted = peer.executable;
  return CMIOClientIdentity{
      peer.pid, std::nullopt,
      [pidfd, admitted, proven = peer.proven]() -> std::optional<std::string> {
        if (!*pidfd || !admitted) return std::nullopt;
        std::optional<SecCodeProcessIdentity> code = SecCodeCopyProcessIdentity(pidfd->get());
        // Proven by the file it was admitted with, or by nothing.
        if (!code || code->executable != *admitted || !code->signingID) return std::nullopt;
        std::lock_guard guard(proven->lock);
        proven->image = code->image;
        return code->signingID;
      }};
}

}  // namespace cmio_trust
