#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "CoreMediaIO/Wire/CMIOWireFormat.h"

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
  // Before Linux 6.5 the kernel hands over no pidfd for the peer, so it is opened from the
  // pid afterwards, when another process may have taken that pid. Such a peer is believed
  // only once it has answered a challenge (see `challenge`).
  bool mustProveItself = false;
};

// The directory that holds camera service sockets: "CoreMediaIO" in $XDG_RUNTIME_DIR, or
// /tmp/CoreMediaIO-<uid> when that is unset. Made with mode 0700 when `create` and absent;
// nothing, with the reason, unless it is a real directory of this user's that nobody else
// may enter.
std::optional<std::filesystem::path> serviceDirectory(bool create, std::string* reason);

// Service side: the peer of an accepted socket, when it may be a client. Another user's
// process is refused.
std::optional<Peer> admitClient(int socket, std::string* reason);

// Service side, for a peer that must prove itself: a fresh challenge, with the socket set so
// that the kernel stamps what the peer sends next with the sender's pid.
std::optional<cmio_wire::Challenge> challenge(int socket);
// Whether `proof`, stamped `sender`, answers `challenge` and was sent by the process that
// `peer.pidfd` holds: the pid was that process's from the pidfd's opening until now, so
// nobody else could have sent it. Ends the stamping.
bool acceptProof(int socket, const Peer& peer, const cmio_wire::Challenge& challenge,
                 const cmio_wire::Proof& proof, const std::optional<ucred>& sender);

// Client side: whether the process at the other end of a connected socket may serve us.
bool trustService(int socket);

// How the service knows a peer it admitted: its signing identifier is what code signing
// proves about the executable of the process `peer.pidfd` holds, once the extension asks.
CMIOClientIdentity identityOf(const Peer& peer);

}  // namespace cmio_trust
