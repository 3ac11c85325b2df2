#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "CoreMediaIO/Wire/CMIOWireFormat.h"
#include "Security/Security.h"

// Every decision about whom the camera service and its clients trust across processes:
// where sockets live, who may connect, and what the service believes about a peer. What a
// peer says about itself is never believed; the kernel's word is.
namespace cmio_trust {

// A peer as the kernel knows it at connect time, and as code signing knew it when it was
// admitted. That identity is fixed then: only messages the same process sends after it was
// fixed are believed, and it may only be lost afterwards, never gained.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  // Refers to the very process that connected, even once its pid is reused.
  CMIOFileDescriptor pidfd;
  // The executable that process ran when it was admitted; absent when it could not be
  // looked at. Only what this very file proves is ever believed of the peer.
  std::optional<SecCodeExecutable> executable;
  // Set once code signing has proven a signing identifier for it (see identityOf): the
  // image that proved it. From then on it keeps the identifier only while it runs that.
  struct Proven {
    std::mutex lock;
    std::shared_ptr<const SecCodeImage> image;
  };
  std::shared_ptr<Proven> proven = std::make_shared<Proven>();
  // Before Linux 6.5 the kernel hands over no pidfd for the peer, so it is opened from the
  // pid afterwards, when another process may have taken that pid. Such a peer is believed
  // only once it has answered a challenge (see `challenge`).
  bool mustProveItself = false;
};

// The directory that holds camera service sockets: "CoreMediaIO" in $XDG_RUNTIME_DIR, or
// CoreMediaIO-<uid> in $TMPDIR (/tmp) when that is unset. Anyone may take that name in
// /tmp first: when something else stands there, the user's own $HOME/.CoreMediaIO holds
// the sockets instead, and `notice` says so. Made with mode 0700 when `create` and absent;
// nothing, with the reason, unless it is a real directory of this user's that nobody else
// may enter.
std::optional<std::filesystem::path> serviceDirectory(bool create, std::string* reason,
                                                      std::string* notice = nullptr);

// Service side: the peer of an accepted socket, when it may be a client. Another user's
// process is refused. From here on the kernel stamps everything the peer sends with the
// sending process (SO_PASSCRED).
std::optional<Peer> admitClient(int socket, std::string* reason);

// Service side, once the peer's identity is fixed: whether it has sent nothing yet. A
// client says nothing before the service has spoken (a challenge or its welcome), so a
// message already waiting was sent before its identity was fixed, perhaps by other code
// than it then ran, and the peer is refused.
bool saidNothingYet(int socket);

// Whether a message stamped `sender` was sent by the process admitted as `peer` itself,
// not by a child it shared the socket with or a process it passed the socket to.
bool sentByThePeer(const Peer& peer, const std::optional<ucred>& sender);

// For a peer with a proven identifier: whether it still runs the image that proved it (not
// so once it has executed another program). One read of a descriptor the service holds,
// cheap enough for every buffer a host sends. True for a peer that proved nothing, which
// has nothing to lose.
bool keepsItsExecutable(const Peer& peer);
// Whether, besides, nothing but vetted code runs in it and nothing traces it now (code
// signing's dynamic check), as before every start of an input stream.
bool keepsItsCodeVetted(const Peer& peer);

// Service side, for a peer that must prove itself: a fresh challenge.
std::optional<cmio_wire::Challenge> challenge();
// Whether `proof`, stamped `sender`, answers `challenge` and was sent by the process that
// `peer.pidfd` holds: the pid was that process's from the pidfd's opening until now, so
// nobody else could have sent it.
bool acceptProof(const Peer& peer, const cmio_wire::Challenge& challenge,
                 const cmio_wire::Proof& proof, const std::optional<ucred>& sender);

// Client side: whether the process at the other end of a connected socket may serve us.
bool trustService(int socket);

// How the service knows a peer it admitted: its signing identifier is what code signing
// proves about the process `peer.pidfd` holds, once the extension asks, and only while
// that process still runs the executable it was admitted with.
CMIOClientIdentity identityOf(const Peer& peer);

}  // namespace cmio_trust
