#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "CoreMediaIO/Wire/CMIOWireFormat.h"

// Records on a SOCK_SEQPACKET Unix socket, with their file descriptors beside them.
namespace cmio_socket {

// `descriptorsRefused`: the kernel takes no more descriptors in flight from this user for
// now (ETOOMANYREFS), which any process of the user can bring about and let go of again;
// the peer is fine, and the same record may be sent again later.
enum class Outcome { done, wouldBlock, closed, malformed, descriptorsRefused };

struct Record {
  std::vector<std::byte> bytes;
  std::vector<CMIOFileDescriptor> fileDescriptors;
  // The sending process as the kernel stamped it, on a socket that asks for that
  // (SO_PASSCRED).
  std::optional<ucred> sender;
};

// One record, whole: one too long for a message, or with more descriptors than any
// message carries, is malformed (and its descriptors closed).
Outcome receive(int socket, Record& record, bool wait);
// Sends the encoded message with `fileDescriptor` (borrowed; -1 for none) in one record.
Outcome send(int socket, std::span<const std::byte> bytes, int fileDescriptor, bool wait);

// A connected socket to `path`; nothing when nobody listens there.
CMIOFileDescriptor connectTo(const std::string& path);

// Messages queued or sent by this process and not yet taken in, for tests that run both
// ends in one process and wait for what crosses: the sender counts a message when it
// queues it, the receiver when it has handled it, a sender that gives up on its queue
// counts what it drops.
void countQueued();
void countTaken(std::size_t messages = 1);

}  // namespace cmio_socket

namespace cmio_testing {
// With clients and service in this process: waits until every message either side sent
// was taken in (its effects posted to their queues), and says how many were taken in so
// far; nothing at the deadline.
std::optional<std::uint64_t> waitUntilMessagesTakenIn(std::chrono::milliseconds deadline);
// Forgets messages that went to peers that are gone.
void forgetMessagesInFlight();
}  // namespace cmio_testing
