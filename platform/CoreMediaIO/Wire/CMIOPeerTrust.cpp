#include "CoreMediaIO/Wire/CMIOPeerTrust.h"

#include <fcntl.h>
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

bool stampSenders(int socket, bool stamp) {
  int on = stamp ? 1 : 0;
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

}  // namespace

std::optional<std::filesystem::path> serviceDirectory(bool create, std::string* reason) {
  std::string ignored;
  if (!reason) reason = &ignored;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path directory;
  if (runtime && runtime[0] == '/') {
    if (!isPrivateDirectory(runtime, reason)) return std::nullopt;
    directory = std::filesystem::path(runtime) / "CoreMediaIO";
  } else {
    directory = "/tmp/CoreMediaIO-" + std::to_string(geteuid());
  }
  // mkdir never follows a symlink that is already there; the check below refuses one.
  if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *reason = directory.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!isPrivateDirectory(directory, reason)) return std::nullopt;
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
  return peer;
}

std::optional<cmio_wire::Challenge> challenge(int socket) {
  cmio_wire::Challenge challenge;
  if (getrandom(challenge.nonce.data(), challenge.nonce.size(), 0) !=
          static_cast<ssize_t>(challenge.nonce.size()) ||
      !stampSenders(socket, true)) {
    return std::nullopt;
  }
  return challenge;
}

bool acceptProof(int socket, const Peer& peer, const cmio_wire::Challenge& challenge,
                 const cmio_wire::Proof& proof, const std::optional<ucred>& sender) {
  // The answer may only come after the challenge, and so after the pidfd was opened.
  bool answered = proof.nonce == challenge.nonce && sender && sender->pid == peer.pid &&
                  sender->uid == peer.uid && stillHoldsItsPid(peer.pidfd.get());
  return stampSenders(socket, false) && answered;
}

bool trustService(int socket) {
  std::optional<ucred> credentials = peerCredentials(socket);
  return credentials && credentials->uid == geteuid();
}

CMIOClientIdentity identityOf(const Peer& peer) {
  // Its own hold on the process: the extension may ask after the peer has gone.
  auto pidfd = std::make_shared<CMIOFileDescriptor>(fcntl(peer.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  return CMIOClientIdentity{peer.pid, std::nullopt, [pidfd]() -> std::optional<std::string> {
                              if (!*pidfd) return std::nullopt;
                              return SecCodeCopySigningIdentifierForProcess(pidfd->get());
                            }};
}

}  // namespace cmio_trust
