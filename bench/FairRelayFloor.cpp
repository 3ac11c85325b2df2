/*
 * Passes frame descriptors from a host process through a relay to consumer processes, and their
 * releases back the same way, with no pixel ever copied. The host takes a buffer from its idle
 * stack and sends it; the relay checks it, notes how many consumers now hold it and forwards it;
 * the consumers record its arrival and release it. The relay must be listening before the others
 * connect, and each of them says hello first, so that it can tell the host from consumers. The
 * relay's counts and the host's idle stack each belong to one thread, so nothing is locked.
 */
#include "FairRelayFloor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "CrossProcessFrames.h"

namespace fair_floor {
namespace {

using cross_process::kFrameBytes;
using cross_process::kPoolBuffers;
using cross_process::nowNs;
using cross_process::say;

// Fix the file's size and then the set of seals itself. Writing stays allowed, as F_SEAL_WRITE is
// not among them.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

enum class Kind : std::uint32_t { hostHello, consumerHello, frame, release, reply, scheduledOutput };

// One record each way; a frame carries its memfd.
struct Message {
  // The record crosses the socket as its raw bytes, so every process must be built with the same
  // layout; receive() turns away any other size.
  Kind kind;
  std::uint32_t buffer;  // which of the host's pool
  std::int64_t index;    // the frame's number
  std::uint64_t sentNs;  // when the host sent it; for a scheduled output, when it was relayed
  std::uint32_t flag;    // a frame: the last one; a reply: accepted
};

// SOCK_SEQPACKET keeps each record whole, so one sendmsg is one message. The kernel gives the
// receiver a descriptor of its own, and the caller still owns `fd` afterwards.
void send(int socket, const Message& message, int fd = -1) {
  iovec vector{const_cast<Message*>(&message), sizeof message};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, thrown here, where SIGPIPE would end
  // the process.
  while (sendmsg(socket, &header, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("sendmsg: ") + std::strerror(errno));
  }
}

// The next record and its descriptor (-1 when none); false when the peer has gone, or,
// with MSG_DONTWAIT among `flags`, when nothing waits.
bool receive(int socket, Message& message, int& fd, int flags = 0) {
  iovec vector{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  fd = -1;
  ssize_t size;
  // Only an interrupted call is repeated. A descriptor that arrives is close-on-exec from the
  // start and belongs to the caller, who must close it.
  while ((size = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | flags)) < 0 && errno == EINTR) {
  }
  if (size <= 0) return false;
  if (cmsghdr* part = CMSG_FIRSTHDR(&header); part && part->cmsg_type == SCM_RIGHTS)
    std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
  return static_cast<std::size_t>(size) == sizeof message;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero has to fit too: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 throw.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int connectTo(const std::string& path, Kind hello) {
  int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot reach the floor's relay");
  send(socket, Message{hello, 0, 0, 0, 0});
  return socket;
}

// What the camera checks before it takes a buffer from another process.
bool isSealedFrame(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) < kFrameBytes)
    return false;
  int seals = fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS gives -1 for a file that cannot be sealed. That has every bit set and would pass
  // the mask, hence the test for a negative value first.
  return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals;
}

class Relay {
 public:
  Relay(int host, std::vector<int> consumers, Interface interface)
      : host_(host), consumers_(std::move(consumers)), interface_(interface),
        unreleased_(kPoolBuffers, 0) {}

  // Epoll is level-triggered here, so reading one record per event loses nothing: a socket with
  // more waiting is reported again by the next epoll_wait.
  int run() {
    int loop = epoll_create1(EPOLL_CLOEXEC);
    for (int socket : consumers_) watch(loop, socket);
    watch(loop, host_);
    for (;;) {
      epoll_event events[32];
      int count = epoll_wait(loop, events, 32, -1);
      for (int i = 0; i < count; ++i) {
        int socket = events[i].data.fd;
        Message message{};
        int fd = -1;
        if (!receive(socket, message, fd)) {
          if (socket == host_) return 0;
          // A closed socket stays readable, so leaving it in the set would make the loop spin.
          epoll_ctl(loop, EPOLL_CTL_DEL, socket, nullptr);
          continue;
        }
        if (socket == host_ && message.kind == Kind::frame) {
          relay(message, fd);
        } else if (message.kind == Kind::release && message.buffer < kPoolBuffers &&
                   unreleased_[message.buffer] > 0 && --unreleased_[message.buffer] == 0) {
          // Reached only by the release that brings the count to 0. With three consumers it goes
          // 3, 2, 1, 0, and the host hears once, after the third.
          send(host_, Message{Kind::release, message.buffer, message.index, 0, 0});
        }
        // The consumers have descriptors of their own by now; without this close the relay would
        // use up one more with every frame.
        if (fd >= 0) close(fd);
      }
    }
  }

 private:
  static void watch(int loop, int socket) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = socket;
    epoll_ctl(loop, EPOLL_CTL_ADD, socket, &event);
  }

  void relay(const Message& frame, int fd) {
    // A buffer that some consumer still holds is refused, since a second round would overwrite its
    // count.
    bool accepted = fd >= 0 && frame.buffer < kPoolBuffers && unreleased_[frame.buffer] == 0 &&
                    isSealedFrame(fd);
    if (interface_ == Interface::withReplies) {
      send(host_, Message{Kind::reply, frame.buffer, frame.index, 0, accepted ? 1u : 0u});
    }
    if (!accepted) {
      // The bare host gets no reply, so a refused buffer goes straight back to it as released;
      // with replies, the zero flag makes the host throw.
      if (interface_ == Interface::bare)
        send(host_, Message{Kind::release, frame.buffer, frame.index, 0, 0});
      return;
    }
    unreleased_[frame.buffer] = static_cast<int>(consumers_.size());
    // The record goes on unchanged, so `sentNs` is still the host's stamp and a consumer's latency
    // spans both hops.
    for (int consumer : consumers_) send(consumer, frame, fd);
    if (interface_ == Interface::withReplies)
      send(host_, Message{Kind::scheduledOutput, frame.buffer, frame.index, nowNs(), 0});
  }

  int host_;
  std::vector<int> consumers_;
  Interface interface_;
  std::vector<int> unreleased_;  // per buffer of the host's pool: consumers still holding it
};

}  // namespace

// Any name other than "with-replies" means bare, a misspelt one included.
Interface interfaceNamed(const std::string& name) {
  return name == "with-replies" ? Interface::withReplies : Interface::bare;
}

std::string nameOf(Interface interface) {
  return interface == Interface::withReplies ? "with-replies" : "bare";
}

int relayMain(const std::string& socketPath, int consumers, Interface interface) {
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socketPath);
  // Binding fails if `socketPath` already exists. The backlog has room for the host and all
  // consumers, which may connect before they are accepted.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, consumers + 1) != 0) {
    return 2;
  }
  say("ready");
  int host = -1;
  std::vector<int> receivers;
  // Host and consumers may come in any order. Frames the host sends before the last consumer has
  // joined wait in its socket, and that wait counts towards their latency.
  while (host < 0 || static_cast<int>(receivers.size()) < consumers) {
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Message hello{};
    int fd = -1;
    if (peer < 0 || !receive(peer, hello, fd)) return 3;
    if (hello.kind == Kind::hostHello) {
      host = peer;
    } else {
      receivers.push_back(peer);
    }
  }
  close(listener);
  return Relay(host, std::move(receivers), interface).run();
}

int hostMain(const std::string& socketPath, int pace, int frames, Interface interface) {
  int socket = connectTo(socketPath, Kind::hostHello);
  std::vector<int> pool;
  std::vector<std::uint32_t> idle;  // the latest back goes out first, as from a pixel buffer pool
  for (std::uint32_t buffer = 0; buffer < kPoolBuffers; ++buffer) {
    int memory = memfd_create("floor-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size must be set before the seals, which forbid changing it.
    if (memory < 0 || ftruncate(memory, kFrameBytes) != 0 ||
        fcntl(memory, F_ADD_SEALS, kRequiredSeals) != 0) {
      return 2;
    }
    pool.push_back(memory);
  }
  // Pushed from 11 down to 0, so buffer 0 is on top and goes out first.
  for (auto buffer = static_cast<std::uint32_t>(kPoolBuffers); buffer > 0; --buffer)
    idle.push_back(buffer - 1);
  int released = 0;
  std::int64_t lastReplied = -1;
  // Takes in one record from the relay; false when none waits (without `wait`).
  auto takeIn = [&](bool wait) {
    Message message{};
    int fd = -1;
    if (!receive(socket, message, fd, wait ? 0 : MSG_DONTWAIT)) {
      if (wait || (errno != EAGAIN && errno != EWOULDBLOCK)) throw std::runtime_error("relay gone");
      return false;
    }
    if (message.kind == Kind::release) {
      idle.push_back(message.buffer);
      ++released;
      // `released` grows by one at a time, so each of these points is announced once, even when
      // `frames` equals one of them.
      if (released == cross_process::kLatencyWarmup || released == 1000 || released == 10'000 ||
          released == frames) {
        say("released " + std::to_string(released));
      }
    } else if (message.kind == Kind::reply) {
      if (message.flag == 0) throw std::runtime_error("the relay refused a frame");
      lastReplied = message.index;
    }
    return true;
  };
  say("ready");
  std::uint64_t startNs = nowNs();
  for (int index = 0; index < frames; ++index) {
    cross_process::waitUntilDue(startNs, index, pace);
    // Takes in what has already arrived without blocking, so that the latest buffer back is on top
    // of the stack when one is chosen.
    while (takeIn(false)) {
    }
    while (idle.empty()) takeIn(true);
    std::uint32_t buffer = idle.back();
    idle.pop_back();
    // Stamped after the wait for an idle buffer, which therefore stays out of the latency. Only
    // frame `frames - 1` carries the flag that ends the consumers.
    send(socket,
         Message{Kind::frame, buffer, index, nowNs(), index == frames - 1 ? 1u : 0u},
         pool[buffer]);
    if (interface == Interface::withReplies) {
      while (lastReplied < index) takeIn(true);
    }
  }
  while (released < frames) takeIn(true);
  say("done");
  // Exiting would close the socket, and the relay ends when its host goes.
  for (;;) pause();
}

int consumerMain(const std::string& socketPath) {
  int socket = connectTo(socketPath, Kind::consumerHello);
  say("ready");
  cross_process::Receipts receipts;
  for (;;) {
    Message frame{};
    int fd = -1;
    if (!receive(socket, frame, fd) || fd < 0) return 2;
    // The identity is read from the open descriptor, so this must precede the close. A memfd keeps
    // its inode across processes, so the pool shows up as at most 12 identities.
    receipts.record(nowNs(), frame.sentNs, frame.index, cross_process::identityText(fd));
    close(fd);
    send(socket, Message{Kind::release, frame.buffer, frame.index, 0, 0});
    // Tested after the release, because the host waits for the last frame's release too.
    if (frame.flag != 0) break;
  }
  receipts.print();
  return 0;
}

}  // namespace fair_floor
