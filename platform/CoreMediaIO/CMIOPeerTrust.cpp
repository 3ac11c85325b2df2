/*
 * Decides by user id which peers of a local socket to accept, and finds the service's directory.
 * The id comes from the kernel and must equal this process's effective user id, in admitClient as
 * in trustService. admitClient also holds the client's process by a pidfd, through which its
 * signing identifier is looked up.
 */
#include "CoreMediaIO/CMIOPeerTrust.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Security/Security.h"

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

// The kernel's pidfd for the peer; on kernels without SO_PEERPIDFD, a pidfd opened for
// the credentials' pid, kept only while that process still answers as the peer.
CMIOFileDescriptor peerPidfd(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && size == sizeof pidfd) {
    return CMIOFileDescriptor(pidfd);
  }
  CMIOFileDescriptor opened(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::optional<ucred> again = peerCredentials(socket);
  // Signal 0 delivers nothing; it only tests whether the process behind the pidfd can still be
  // signalled. The empty descriptor returned on failure makes admitClient refuse the peer.
  if (!opened || !again || again->pid != pid ||
      syscall(SYS_pidfd_send_signal, opened.get(), 0, nullptr, 0) != 0) {
    return {};
  }
  return opened;
}

// lstat does not follow a symlink, so even a link to a private directory is refused. Mode 0700
// passes, as 0700 & 077 is 0; 0750 leaves 050 and is refused.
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
    // Once XDG_RUNTIME_DIR holds an absolute path, a failed check ends the lookup; /tmp serves
    // only when the variable is unset, empty or relative.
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
  // Needed even after mkdir reported EEXIST, since what was found may belong to another user.
  // Without create, a missing directory fails here.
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
  peer.pidfd = peerPidfd(socket, credentials->pid);
  if (!peer.pidfd) {
    *reason = "the peer's process cannot be held";
    return std::nullopt;
  }
  // Proven for the very process that connected, which the pidfd pins.
  peer.signingID = SecCodeCopySigningIdentifierForProcess(peer.pidfd.get());
  return peer;
}

bool trustService(int socket) {
  std::optional<ucred> credentials = peerCredentials(socket);
  return credentials && credentials->uid == geteuid();
}

// Leaves the pidfd behind, so the pid in the result is a bare number that the kernel may reuse
// once the peer is gone.
CMIOClientIdentity identityOf(const Peer& peer) {
  return CMIOClientIdentity{peer.pid, peer.signingID};
}

}  // namespace cmio_trust
