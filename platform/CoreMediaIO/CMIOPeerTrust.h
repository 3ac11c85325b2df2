#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/CMIOFileDescriptor.h"

// Every decision about whom the camera service and its clients trust across processes:
// where sockets live, who may connect, and what the service believes about a peer. What a
// peer says about itself is never believed; the kernel's word is.
namespace cmio_trust {

// A peer as the kernel knows it at connect time.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  // Refers to the very process that connected, even once its pid is reused.
  CMIOFileDescriptor pidfd;
  // What code signing proves about that process's executable; absent when unsigned.
  std::optional<std::string> signingID;
};

// The directory that holds camera service sockets: "CoreMediaIO" in $XDG_RUNTIME_DIR, or
// /tmp/CoreMediaIO-<uid> when that is unset. Made with mode 0700 when `create` and absent;
// nothing, with the reason, unless it is a real directory of this user's that nobody else
// may enter.
std::optional<std::filesystem::path> serviceDirectory(bool create, std::string* reason);

// Service side: the peer of an accepted socket, when it may be a client. Another user's
// process is refused.
std::optional<Peer> admitClient(int socket, std::string* reason);

// Client side: whether the process at the other end of a connected socket may serve us.
bool trustService(int socket);

// How the service knows a peer it admitted.
CMIOClientIdentity identityOf(const Peer& peer);

}  // namespace cmio_trust
