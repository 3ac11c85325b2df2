#include "CoreMediaIO/Wire/CMIOMessageSocket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "testing/FaultInjection.h"

namespace cmio_socket {
namespace {

// Counted on every message by both ends, so the counts are atomics; only a test that
// waits for them to drain takes the lock, and a count that drains wakes it only then.
struct Traffic {
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<int> waiters{0};
  std::mutex lock;
  std::condition_variable drained;
};

Traffic& traffic() {
  static auto* shared = new Traffic;  // lives as long as the process
  return *shared;
}

// Room for more descriptors than a message may carry, so that a record with too many is
// seen whole and refused rather than cut.
constexpr std::size_t kDescriptorRoom = 4;

}  // namespace

Outcome receive(int socket, Record& record, bool wait) {
  // Room for the largest message, kept by each thread that reads: a small message costs no
  // allocation and no clearing of that much.
  thread_local std::vector<std::byte> room(cmio_wire::kMaxMessageSize);
  record.bytes.clear();
  record.fileDescriptors.clear();
  record.sender.reset();
  alignas(
      cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom) + CMSG_SPACE(sizeof(ucred))];
  iovec vector{room.data(), room.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  } while (received < 0 && errno == EINTR);
  if (received < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::wouldBlock : Outcome::closed;
  bool wellFormed = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message;
       message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_CREDENTIALS &&
        message->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred sender;
      std::memcpy(&sender, CMSG_DATA(message), sizeof sender);
      record.sender = sender;
      continue;
    }
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) {
      wellFormed = false;
      continue;
    }
    std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(message) + i * sizeof(int), sizeof fd);
      record.fileDescriptors.emplace_back(fd);
    }
  }
  if (received == 0 && record.fileDescriptors.empty()) return Outcome::closed;
  if (!wellFormed) return Outcome::malformed;
  record.bytes.assign(room.begin(), room.begin() + received);
  return Outcome::done;
}

Outcome send(int socket, std::span<const std::byte> bytes, int fileDescriptor, bool wait) {
  // As if the socket were full just then.
  if (!wait && platform_testing::takeFault("cmio_socket::send")) return Outcome::wouldBlock;
  iovec vector{const_cast<std::byte*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fileDescriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(message), &fileDescriptor, sizeof fileDescriptor);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return Outcome::done;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::wouldBlock;
  if (errno == ETOOMANYREFS) return Outcome::descriptorsRefused;
  return Outcome::closed;
}

CMIOFileDescriptor connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  CMIOFileDescriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket ||
      connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return socket;
}

void countQueued() {
  traffic().inFlight.fetch_add(1);
}

void countTaken(std::size_t messages) {
  Traffic& counts = traffic();
  // Taken first: whoever sees nothing in flight sees these among the taken.
  counts.taken.fetch_add(messages);
  std::size_t inFlight = counts.inFlight.load();
  while (!counts.inFlight.compare_exchange_weak(inFlight, inFlight - std::min(messages, inFlight))) {
  }
  if (inFlight <= messages && counts.waiters.load() > 0) {
    // Under the lock, so that a waiter between its test and its wait cannot miss it.
    std::lock_guard guard(counts.lock);
    counts.drained.notify_all();
  }
}

}  // namespace cmio_socket

namespace cmio_testing {

std::optional<std::uint64_t> waitUntilMessagesTakenIn(std::chrono::milliseconds deadline) {
  cmio_socket::Traffic& counts = cmio_socket::traffic();
  counts.waiters.fetch_add(1);
  std::unique_lock guard(counts.lock);
  bool drained = counts.drained.wait_for(guard, deadline, [&] { return counts.inFlight.load() == 0; });
  guard.unlock();
  counts.waiters.fetch_sub(1);
  if (!drained) return std::nullopt;
  return counts.taken.load();
}

void forgetMessagesInFlight() {
  cmio_socket::traffic().inFlight.store(0);
}

}  // namespace cmio_testing
