#pragma once

#ifndef VELM_LINKS_CMIO_SERVICE
#error "the camera service: only an extension's executable links VelmCMIOService"
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreMediaIO/CMIOService.h"
#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "Foundation/Foundation.h"

class CMIOSocketPeer;

// The camera service of this process, offered to other processes on a Unix socket. Each
// peer gets a thread, a connection to the in-process service made with the identity the
// kernel proves for it, and a bounded queue of deliveries; a peer that misbehaves is
// dropped without touching the others.
class CMIOSocketService final : public CMIOServiceOutlet {
 public:
  // Deliveries waiting to be written to one consumer; beyond this the oldest is dropped.
  static constexpr std::size_t kMaxPendingDeliveries = 2;
  // Buffers one consumer may hold before it gets no more until it releases some.
  static constexpr std::size_t kMaxDeliveriesInFlight = 6;
  // What one consumer may keep of a sender's buffers, in time. It may keep its oldest
  // kKeptForLong as long as it likes (a recorder keeps its first pictures, a viewer the one
  // it shows); one that has held any other for kLongestHoldServed gets no more until it
  // lets go, so that it pins a few frames at most, and one that has held it for kLongestHold
  // is dropped, which lets go of all it held. Its process may keep its mappings of those
  // buffers; their memory goes back to the host's pool, so the pictures in them change as
  // the host draws new frames there.
  static constexpr std::size_t kKeptForLong = 2;
  static constexpr std::chrono::milliseconds kLongestHoldServed{50};
  static constexpr std::chrono::seconds kLongestHold{2};
  // A host's peer thread that is behind writes a frame to this many consumers itself and
  // leaves the others' deliveries to a worker.
  static constexpr std::size_t kConsumersWrittenByABusyHost = 4;
  // Connections served at once, and of those, connections of any one process: no process
  // can take every place, and a consumer of another always finds one. A connection past
  // either is told so in its welcome.
  static constexpr std::size_t kMaxPeers = 256;
  static constexpr std::size_t kMaxPeersPerProcess = 16;
  // The error code of that refusal.
  static constexpr long kErrorTooManyConnections = 102;
  // Replies, scheduled outputs and releases waiting to be written to one peer.
  static constexpr std::size_t kMaxQueuedMessages = 256;
  // How long a peer that must prove which process it is has to answer its challenge.
  static constexpr std::chrono::seconds kProofDeadline{5};
  // How soon a delivery whose descriptor the kernel refused (too many in flight from this
  // user) is tried again.
  static constexpr std::chrono::milliseconds kDescriptorRetryInterval{10};

  struct Counters {
    std::atomic<std::uint64_t> rejectedMessages{0};
    std::atomic<std::uint64_t> droppedDeliveries{0};
    std::atomic<std::uint64_t> refusedPeers{0};
    std::atomic<std::uint64_t> floodingPeers{0};
    std::atomic<std::uint64_t> refusedDescriptorSends{0};
    std::atomic<std::uint64_t> stuckPeers{0};
    std::atomic<std::uint64_t> deliveriesLeftForAWorker{0};
  };

  // Listens at `socketPath` (replacing a stale socket there) unless another process
  // serves that name; nothing, with the reason, when it cannot.
  static std::unique_ptr<CMIOSocketService> listen(const std::filesystem::path& socketPath,
                                                   std::string* failure);
  // Listens at `socketPath` and hands the result to the service of this process.
  static bool serve(const std::filesystem::path& socketPath, std::string* failure);
  ~CMIOSocketService() override;
  CMIOSocketService(const CMIOSocketService&) = delete;
  CMIOSocketService& operator=(const CMIOSocketService&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }
  // From now on SIGINT and SIGTERM remove the socket at `socketPath` and its lock file
  // before they end the process, as a clean stop does; for the one service of an
  // extension's process.
  static void removeFilesOnTermination(const std::filesystem::path& socketPath);
  const Counters& counters() const { return *counters_; }

 private:
  CMIOSocketService(std::filesystem::path socketPath, CMIOFileDescriptor lock,
                    CMIOFileDescriptor listener);
  void acceptLoop();
  void admit(CMIOFileDescriptor socket);
  // Why one more peer of `pid` may not be served now; nothing when it may.
  std::optional<std::string> refusalLocked(pid_t pid) const;
  void reapFinishedPeers();

  std::filesystem::path socketPath_;
  CMIOFileDescriptor lock_;  // held for as long as this process serves the name
  CMIOFileDescriptor listener_;
  CMIOFileDescriptor wakeup_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  std::atomic<bool> stopping_{false};
  std::mutex peersLock_;
  std::vector<Ref<CMIOSocketPeer>> peers_;
  std::thread thread_;
};
