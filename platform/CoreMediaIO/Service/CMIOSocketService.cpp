#include "CoreMediaIO/Service/CMIOSocketService.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "CoreMediaIO/Service/CMIOFanOutSlice.h"
#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "CoreMediaIO/Wire/CMIOPeerTrust.h"
#include "CoreMediaIO/Wire/CMIORemoteSampleBuffer.h"
#include "Sandbox/Sandbox.h"
#include "dispatch/Engine.h"

namespace {

void wake(int eventFd) {
  std::uint64_t one = 1;
  (void)!write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t count;
  (void)!read(eventFd, &count, sizeof count);
}

cmio_wire::Error wireError(const NSError& error) {
  return cmio_wire::Error{error.domain(), error.code(), error.localizedDescription()};
}

// The peer whose thread this is, if any.
thread_local const CMIOSocketPeer* servedOnThisThread = nullptr;

// The consumers that the frames sent on this thread went to, since its peer's last buffer
// came in.
thread_local std::size_t consumersServedHere = 0;

// Set while a host's peer thread that is behind takes in a buffer: the consumers past the
// first few whose delivery it leaves for a worker to write.
thread_local std::vector<WeakRef<CMIOSocketPeer>>* leftForAWorker = nullptr;

}  // namespace

// One connected client process, served on a thread of its own, which reads its messages
// and answers them. What goes to the peer is written at once by whichever thread has it
// (the peer thread with a reply, the thread a stream sends on with a delivery or a notice, the
// releasing one with a release) when nothing waits ahead of it and the socket takes it; only a
// backlog waits for the peer thread, which writes it as the socket makes room. Writes never
// block and keep their order: one thread at a time writes, taking from the queues in order, and
// lets go of lock_ for each write, so that a thread with more to send queues it for that one.
// A host's peer thread that is behind (its next buffer came in before it was done with the
// last) writes a frame to the first few consumers only and leaves the others' deliveries to a
// worker: with many consumers, a frame's writes and the wake-ups they cause are what bounds
// the rate, and two CPUs then share them.
class CMIOSocketPeer final : public NSObject {
 public:
  // Messages taken in before the peer's writes get a turn.
  static constexpr int kReadBatch = 32;

  CMIOSocketPeer(CMIOFileDescriptor socket, cmio_trust::Peer identity,
                 std::shared_ptr<CMIOSocketService::Counters> counters, int serviceWakeup)
      : socket_(std::move(socket)),
        wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        identity_(std::move(identity)),
        counters_(std::move(counters)),
        serviceWakeup_(serviceWakeup),
        mappings_(make<CVPixelBufferMappingCache>(cmio_remote::kMappedBuffersPerPeer)) {}

  void start() {
    thread_ = std::thread([self = Ref<CMIOSocketPeer>::retain(this)] { self->run(); });
  }
  void end() {
    ending_.store(true);
    wake(wakeup_.get());
  }
  bool finished() const { return finished_.load(); }
  pid_t pid() const { return identity_.pid; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  class Locked;
  using Clock = std::chrono::steady_clock;
  // A delivery the peer has not released yet.
  struct Lent {
    Ref<CMSampleBuffer> sampleBuffer;
    Clock::time_point sentAt;
  };

  struct PendingDelivery {
    std::string streamID;
    std::uint64_t session;
    Ref<CMSampleBuffer> sampleBuffer;
    CMIOExtensionStreamDiscontinuityFlags discontinuity;
    std::uint64_t hostTimeInNanoseconds;
  };

  void run() {
    pthread_setname_np(pthread_self(), "cmio-peer");
    servedOnThisThread = this;
    // Its identity was fixed when it was admitted: what it sent before is not believed.
    if (!cmio_trust::saidNothingYet(socket_.get()) ||
        (identity_.mustProveItself && !proveItsProcess())) {
      counters_->refusedPeers.fetch_add(1);
      finish();
      return;
    }
    Ref<NSError> refusal;
    connection_ =
        CMIOService::shared().connectInProcess(cmio_trust::identityOf(identity_), &refusal);
    cmio_wire::Welcome welcome;
    welcome.serviceConfinement = sandbox_confinement().description();
    if (connection_) {
      welcome.clientID = connection_->clientID()->bytes();
    } else {
      welcome.refusal =
          refusal ? wireError(*refusal) : cmio_wire::Error{CMIOExtensionErrorDomain, 0, "refused"};
    }
    queueMessage(welcome);
    if (connection_) {
      for (const CMIODeviceInfo& device : connection_->devices()) {
        for (const CMIOStreamInfo& stream : device.streams) {
          if (stream.direction == CMIOExtensionStreamDirectionSink) inputs_.insert(stream.streamID);
        }
      }
      serve();
    }
    flush();
    finish();
  }

  // Challenges the peer and waits, until the deadline or the service ends, for the answer
  // as the first and only message.
  bool proveItsProcess() {
    std::optional<cmio_wire::Challenge> challenge = cmio_trust::challenge();
    if (!challenge) return false;
    cmio_socket::countQueued();
    if (cmio_socket::send(socket_.get(), cmio_wire::encode(*challenge), -1, false) !=
        cmio_socket::Outcome::done) {
      cmio_socket::countTaken();
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + CMIOSocketService::kProofDeadline;
    while (!ending_.load()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
      if (poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      if (watched[1].revents) drain(wakeup_.get());
      cmio_socket::Record record;
      cmio_socket::Outcome outcome = cmio_socket::receive(socket_.get(), record, false);
      if (outcome == cmio_socket::Outcome::wouldBlock) continue;
      std::optional<cmio_wire::Message> message;
      if (outcome == cmio_socket::Outcome::done)
        message = cmio_wire::decode(record.bytes, record.fileDescriptors.size());
      cmio_socket::countTaken();
      auto* proof = message ? std::get_if<cmio_wire::Proof>(&*message) : nullptr;
      return proof && cmio_trust::acceptProof(identity_, *challenge, *proof, record.sender);
    }
    return false;
  }

  void serve() {
    while (!ending_.load()) {
      bool waitForRoom = false;
      bool tryAgain = false;
      std::optional<Clock::time_point> heldSince;
      if (!idle_.load()) {
        Locked guard(*this);
        waitForRoom = writeBlocked_;
        tryAgain = retryLater_;
        heldSince = heldSinceLocked();
      }
      Clock::time_point now = Clock::now();
      // A consumer that has held a buffer for this long is taken to be stuck.
      if (heldSince && now - *heldSince >= CMIOSocketService::kLongestHold) {
        counters_->stuckPeers.fetch_add(1);
        return;
      }
      int timeout = -1;
      if (heldSince) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                       *heldSince + CMIOSocketService::kLongestHold - now)
                                       .count());
      }
      if (tryAgain) {
        int retry = static_cast<int>(CMIOSocketService::kDescriptorRetryInterval.count());
        timeout = timeout < 0 ? retry : std::min(timeout, retry);
      }
      pollfd watched[2] = {
          {socket_.get(), static_cast<short>(POLLIN | (waitForRoom ? POLLOUT : 0)), 0},
          {wakeup_.get(), POLLIN, 0}};
      if (poll(watched, 2, timeout) < 0 && errno != EINTR) return;
      if (watched[1].revents) drain(wakeup_.get());
      if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!readMessages()) return;
      }
      if (!flush()) return;
    }
  }

  // Takes in what is waiting, a bounded batch so that writes get their turn; false when
  // the peer is gone, broke the protocol or is being dropped.
  bool readMessages() {
    for (int batch = 0; batch < kReadBatch; ++batch) {
      if (ending_.load()) return false;
      cmio_socket::Record record;
      cmio_socket::Outcome outcome = cmio_socket::receive(socket_.get(), record, false);
      if (outcome == cmio_socket::Outcome::wouldBlock) return true;
      if (outcome == cmio_socket::Outcome::closed) return false;
      std::optional<cmio_wire::Message> message;
      // Only the admitted process speaks for itself: not a child that kept the socket, nor
      // a process it was passed to.
      if (outcome == cmio_socket::Outcome::done &&
          cmio_trust::sentByThePeer(identity_, record.sender))
        message = cmio_wire::decode(record.bytes, record.fileDescriptors.size());
      // Another message waiting behind the first of the batch: the thread is behind.
      bool handled = message && handle(*message, record.fileDescriptors, batch > 0);
      cmio_socket::countTaken();
      if (!handled) {
        counters_->rejectedMessages.fetch_add(1);
        return false;
      }
    }
    return true;
  }

  // False for a message a client never sends, and for one that uses rights of a signed
  // identity the peer no longer holds.
  bool handle(cmio_wire::Message& message, std::vector<CMIOFileDescriptor>& fileDescriptors,
              bool behind) {
    if (auto* call = std::get_if<cmio_wire::Call>(&message)) {
      if (call->operation == cmio_wire::Operation::startStream && isInputStream(call->objectID) &&
          !cmio_trust::keepsItsCodeVetted(identity_))
        return false;
      queueMessage(answer(*call));
    } else if (auto* enqueue = std::get_if<cmio_wire::Enqueue>(&message)) {
      if (!cmio_trust::keepsItsExecutable(identity_)) return false;
      // What the buffer sets going (the relay on the device's queue, and the deliveries and
      // notices that it sends) runs here, before the next message, with no worker woken
      // unless the thread is behind and leaves deliveries to one.
      consumersServedHere = 0;
      std::vector<WeakRef<CMIOSocketPeer>> left;
      leftForAWorker = behind ? &left : nullptr;
      {
        dispatch_detail::RunPostsHere here;
        take(*enqueue, std::move(fileDescriptors.front()));
      }
      leftForAWorker = nullptr;
      if (!left.empty()) {
        counters_->deliveriesLeftForAWorker.fetch_add(left.size());
        dispatch_async(laterWrites_, [left = std::move(left)] {
          for (const WeakRef<CMIOSocketPeer>& consumer : left) {
            if (Ref<CMIOSocketPeer> peer = consumer.get()) peer->writeWaiting();
          }
        });
      }
      cmio_fan_out_slice::fitThisThread(consumersServedHere);
    } else if (auto* release = std::get_if<cmio_wire::Release>(&message)) {
      Ref<CMSampleBuffer> released;
      {
        Locked guard(*this);
        auto found = inFlight_.find(release->token);
        if (found == inFlight_.end()) return true;
        released = std::move(found->second.sampleBuffer);
        inFlight_.erase(found);
      }
      // A delivery waiting for this room goes out when this turn's reading is done.
    } else {
      return false;
    }
    return true;
  }

  bool isInputStream(const std::string& streamID) {
    for (const CMIODeviceInfo& device : connection_->devices()) {
      for (const CMIOStreamInfo& stream : device.streams) {
        if (stream.streamID == streamID) return stream.direction == CMIOExtensionStreamDirectionSink;
      }
    }
    return false;
  }

  static cmio_wire::Reply result(std::uint32_t callID, bool succeeded, const Ref<NSError>& error) {
    cmio_wire::Reply reply;
    reply.callID = callID;
    reply.succeeded = succeeded;
    if (error) reply.error = wireError(*error);
    return reply;
  }

  static cmio_wire::Reply withProperties(std::uint32_t callID,
                                         const CMIOExtensionProperties* properties,
                                         const Ref<NSError>& error) {
    cmio_wire::Reply reply = result(callID, properties != nullptr, error);
    if (!properties) return reply;
    reply.payload = cmio_wire::ReplyPayload::properties;
    reply.properties = properties->propertiesDictionary();
    return reply;
  }

  static cmio_wire::Reply withPropertySet(std::uint32_t callID, CMIOExtensionPropertySet keys) {
    cmio_wire::Reply reply = result(callID, true, nullptr);
    reply.payload = cmio_wire::ReplyPayload::propertySet;
    reply.propertySet = std::move(keys);
    return reply;
  }

  cmio_wire::Reply answer(const cmio_wire::Call& call) {
    using cmio_wire::Operation;
    CMIOClientConnection& connection = *connection_;
    const std::string& id = call.objectID;
    Ref<NSError> error;
    switch (call.operation) {
      case Operation::devices: {
        cmio_wire::Reply reply = result(call.callID, true, nullptr);
        reply.payload = cmio_wire::ReplyPayload::devices;
        reply.devices = connection.devices();
        return reply;
      }
      case Operation::providerAvailableProperties:
        return withPropertySet(call.callID, connection.providerAvailableProperties());
      case Operation::providerProperties: {
        Ref<CMIOExtensionProviderProperties> properties =
            connection.providerProperties(call.keys, &error);
        return withProperties(call.callID, properties.get(), error);
      }
      case Operation::setProviderProperties: {
        auto properties = make<CMIOExtensionProviderProperties>(call.properties);
        bool succeeded = connection.setProviderProperties(properties.get(), &error);
        return result(call.callID, succeeded, error);
      }
      case Operation::deviceAvailableProperties:
        return withPropertySet(call.callID, connection.deviceAvailableProperties(id));
      case Operation::deviceProperties: {
        Ref<CMIOExtensionDeviceProperties> properties =
            connection.deviceProperties(id, call.keys, &error);
        return withProperties(call.callID, properties.get(), error);
      }
      case Operation::setDeviceProperties: {
        auto properties = make<CMIOExtensionDeviceProperties>(call.properties);
        bool succeeded = connection.setDeviceProperties(id, properties.get(), &error);
        return result(call.callID, succeeded, error);
      }
      case Operation::streamAvailableProperties:
        return withPropertySet(call.callID, connection.streamAvailableProperties(id));
      case Operation::streamProperties: {
        Ref<CMIOExtensionStreamProperties> properties =
            connection.streamProperties(id, call.keys, &error);
        return withProperties(call.callID, properties.get(), error);
      }
      case Operation::setStreamProperties: {
        auto properties = make<CMIOExtensionStreamProperties>(call.properties);
        bool succeeded = connection.setStreamProperties(id, properties.get(), &error);
        return result(call.callID, succeeded, error);
      }
      case Operation::startStream: {
        auto [session, previous] = beginSession(id);
        bool succeeded =
            connection.startStream(id, callbacksFor(call, session), &error, call.sinkQueueCapacity);
        if (!succeeded) restoreSession(id, previous);
        return result(call.callID, succeeded, error);
      }
      case Operation::stopStream: {
        bool succeeded = connection.stopStream(id, &error);
        if (succeeded) endSession(id);
        return result(call.callID, succeeded, error);
      }
      case Operation::disconnect:
        connection.disconnect();
        return result(call.callID, true, nullptr);
    }
    return result(call.callID, false, nullptr);
  }

  // Unanswered: the buffer's release says whether it was refused, and why.
  void take(const cmio_wire::Enqueue& enqueue, CMIOFileDescriptor pixels) {
    // Refused before its memory is mapped: a peer that may not feed pins nothing here.
    if (!streamsInto(enqueue.streamID)) {
      queueMessage(cmio_wire::Release{
          enqueue.token, cmio_wire::Error{CMIOExtensionErrorDomain, CMIOExtensionErrorClientNotStreaming,
                                          "The client does not stream into this stream."}});
      return;
    }
    WeakRef<CMIOSocketPeer> owner(this);
    std::uint64_t token = enqueue.token;
    // Read by the release, which comes at once should the memory not do; set only while
    // nothing else holds the buffer.
    auto refusal = std::make_shared<std::optional<cmio_wire::Error>>(
        cmio_wire::Error{CMIOExtensionErrorDomain, kCMSampleBufferError_InvalidMediaFormat,
                         "The buffer's memory does not hold what its description says."});
    Ref<CMSampleBuffer> sampleBuffer = cmio_remote::receive(
        enqueue.buffer, std::move(pixels), mappings_.get(), [owner, token, refusal] {
          if (Ref<CMIOSocketPeer> peer = owner.get())
            peer->queueMessage(cmio_wire::Release{token, *refusal});
        });
    if (!sampleBuffer) return;
    refusal->reset();
    Ref<NSError> error;
    if (!connection_->enqueueSampleBuffer(enqueue.streamID, sampleBuffer.get(),
                                          enqueue.discontinuity, &error)) {
      *refusal = error ? wireError(*error) : cmio_wire::Error{CMIOExtensionErrorDomain, 0, "refused"};
    }
  }

  // Each start of a stream is a session of its own. The client tells sessions of one stream
  // apart only by the order of what arrives, so nothing of a session may be written once
  // its stop has been answered, however late the stream hands it over. Returns the new
  // session, and the one it replaces should the start fail.
  std::pair<std::uint64_t, std::optional<std::uint64_t>> beginSession(const std::string& streamID) {
    Locked guard(*this);
    std::optional<std::uint64_t> previous;
    if (auto found = sessions_.find(streamID); found != sessions_.end()) previous = found->second;
    std::uint64_t session = nextSession_++;
    sessions_[streamID] = session;
    return {session, previous};
  }
  void restoreSession(const std::string& streamID, std::optional<std::uint64_t> previous) {
    Locked guard(*this);
    if (previous) {
      sessions_[streamID] = *previous;
    } else {
      sessions_.erase(streamID);
    }
  }
  void endSession(const std::string& streamID) {
    std::deque<PendingDelivery> abandoned;  // let go of once the lock is
    Locked guard(*this);
    sessions_.erase(streamID);
    std::deque<PendingDelivery> others;
    for (PendingDelivery& delivery : deliveries_)
      (delivery.streamID == streamID ? abandoned : others).push_back(std::move(delivery));
    deliveries_.swap(others);
    cmio_socket::countTaken(abandoned.size());
  }
  // Whether the peer started `streamID` and it is an input stream (named in any case).
  bool streamsInto(const std::string& streamID) {
    Ref<NSUUID> named = NSUUID::fromString(streamID);
    if (!named || !inputs_.contains(named->UUIDString())) return false;
    Locked guard(*this);
    return sessions_.contains(streamID);
  }
  bool isCurrentLocked(const std::string& streamID, std::uint64_t session) const {
    auto found = sessions_.find(streamID);
    return found != sessions_.end() && found->second == session;
  }

  CMIOStreamClientCallbacks callbacksFor(const cmio_wire::Call& call, std::uint64_t session) {
    WeakRef<CMIOSocketPeer> weakSelf(this);
    // Called where the stream sends: a delivery or a notice is written at once, or waits.
    CMIOStreamClientCallbacks callbacks{nullptr, nullptr, nullptr};
    if (call.wantsSampleBuffers) {
      callbacks.sampleBufferReceived = [weakSelf, streamID = call.objectID, session](
                                           Ref<CMSampleBuffer> sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           std::uint64_t hostTime) {
        if (Ref<CMIOSocketPeer> peer = weakSelf.get()) {
          peer->deliver(
              PendingDelivery{streamID, session, std::move(sampleBuffer), discontinuity, hostTime});
        }
      };
    }
    if (call.wantsScheduledOutputs) {
      callbacks.scheduledOutputChanged = [weakSelf, streamID = call.objectID, session](
                                             std::uint64_t sequenceNumber, std::uint64_t hostTime) {
        if (Ref<CMIOSocketPeer> peer = weakSelf.get()) {
          peer->queueMessage(cmio_wire::ScheduledOutput{streamID, sequenceNumber, hostTime},
                             SessionOf{streamID, session});
        }
      };
    }
    return callbacks;
  }

  // Never blocks: a consumer that falls behind loses its oldest waiting frame.
  void deliver(PendingDelivery delivery) {
    std::vector<PendingDelivery> dropped;  // let go of once the lock is
    WriteEnd end;
    {
      Locked guard(*this);
      if (ending_.load() || !isCurrentLocked(delivery.streamID, delivery.session)) return;
      ++consumersServedHere;
      // One that holds too long gets nothing until it lets go; the newest waits for it.
      const bool holding = holdsTooLongLocked();
      const std::size_t mostWaiting = holding ? 1 : CMIOSocketService::kMaxPendingDeliveries;
      // Waiting only for another thread's write, it has not fallen behind.
      const bool fallenBehind = holding || writeBlocked_ || retryLater_ ||
                                inFlight_.size() >= CMIOSocketService::kMaxDeliveriesInFlight;
      cmio_socket::countQueued();
      while (fallenBehind && deliveries_.size() >= mostWaiting) {
        dropped.push_back(std::move(deliveries_.front()));
        deliveries_.pop_front();
        counters_->droppedDeliveries.fetch_add(1);
        cmio_socket::countTaken();
      }
      deliveries_.push_back(std::move(delivery));
      if (leftForAWorker &&
          consumersServedHere > CMIOSocketService::kConsumersWrittenByABusyHost) {
        leftForAWorker->emplace_back(this);  // written once this frame's turn is over
        return;
      }
      end = writeWaitingLocked(guard, dropped);
    }
    wakeThePeerThreadIfLeftWaiting(end);
  }

  // Writes what waits for this peer, on a worker.
  void writeWaiting() {
    std::vector<PendingDelivery> undeliverable;  // let go of once the lock is
    WriteEnd end;
    {
      Locked guard(*this);
      end = writeWaitingLocked(guard, undeliverable);
    }
    wakeThePeerThreadIfLeftWaiting(end);
  }

  struct SessionOf {
    const std::string& streamID;
    std::uint64_t session;
  };

  // A peer that lets this many replies and notices pile up unread is dropped. A message of
  // a session goes only while that session runs.
  void queueMessage(const cmio_wire::Message& message,
                    std::optional<SessionOf> sessionOf = std::nullopt) {
    std::vector<std::byte> bytes = cmio_wire::encode(message);
    std::vector<PendingDelivery> undeliverable;  // let go of once the lock is
    WriteEnd end;
    {
      Locked guard(*this);
      if (sessionOf && !isCurrentLocked(sessionOf->streamID, sessionOf->session)) return;
      if (outgoing_.size() >= CMIOSocketService::kMaxQueuedMessages) {
        counters_->floodingPeers.fetch_add(ending_.exchange(true) ? 0 : 1);
        end = WriteEnd::leftWaiting;  // the peer thread sees to the end
      } else {
        cmio_socket::countQueued();
        outgoing_.push_back(std::move(bytes));
        end = writeWaitingLocked(guard, undeliverable);
      }
    }
    wakeThePeerThreadIfLeftWaiting(end);
  }

  // Since when the peer holds the oldest of the buffers it may not keep for long.
  std::optional<Clock::time_point> heldSinceLocked() const {
    if (inFlight_.size() <= CMIOSocketService::kKeptForLong) return std::nullopt;
    return std::next(inFlight_.begin(), CMIOSocketService::kKeptForLong)->second.sentAt;
  }
  // Whether the peer has held a delivery for so long that it gets no more until it lets go.
  bool holdsTooLongLocked() const {
    std::optional<Clock::time_point> heldSince = heldSinceLocked();
    return heldSince && Clock::now() - *heldSince >= CMIOSocketService::kLongestHoldServed;
  }

  // The kernel refused a delivery's descriptor for now: it stays first in line, and the
  // peer thread tries again shortly.
  void retryLaterLocked() {
    retryLater_ = true;
    counters_->refusedDescriptorSends.fetch_add(1);
  }

  enum class WriteEnd {
    wrote,          // what could go went; the rest waits for room in flight
    anotherWrites,  // the thread that writes takes it
    waitsForRoom,   // behind what the peer thread already waits to write
    leftWaiting,    // the socket took no more just now: the peer thread is to wait for room,
                    // or to try a refused descriptor again
    gone,           // the peer is gone
  };

  // What another thread could not write waits for the peer thread, which must learn of it.
  void wakeThePeerThreadIfLeftWaiting(WriteEnd end) {
    if (end == WriteEnd::leftWaiting && servedOnThisThread != this) wake(wakeup_.get());
  }

  // Writes what waits, messages first, then deliveries while the peer has room for them, as
  // far as the socket takes it. One thread writes at a time, with the lock let go of for
  // each write: another thread with something for this peer queues it for that thread
  // instead of waiting for its write, and the order stays the queues' order. `undeliverable`
  // gets what can't be described, for the caller to let go of once the lock is.
  WriteEnd writeWaitingLocked(Locked& guard, std::vector<PendingDelivery>& undeliverable) {
    if (writing_) return WriteEnd::anotherWrites;
    writing_ = true;
    WriteEnd end = WriteEnd::wrote;
    while (end == WriteEnd::wrote) {
      if (!socket_) {
        end = WriteEnd::gone;
      } else if (writeBlocked_ || retryLater_) {
        end = WriteEnd::waitsForRoom;
      } else if (!outgoing_.empty()) {
        end = writeMessageLocked(guard);
      } else if (!writeDeliveryLocked(guard, undeliverable, end)) {
        break;
      }
    }
    writing_ = false;
    writerDone_.notify_all();
    return end;
  }

  WriteEnd writeMessageLocked(Locked& guard) {
    std::vector<std::byte> bytes = std::move(outgoing_.front());
    outgoing_.pop_front();
    int socket = socket_.get();
    guard.unlock();
    cmio_socket::Outcome outcome = cmio_socket::send(socket, bytes, -1, false);
    guard.lock();
    if (outcome == cmio_socket::Outcome::done) return WriteEnd::wrote;
    if (outcome == cmio_socket::Outcome::wouldBlock) {
      outgoing_.push_front(std::move(bytes));
      writeBlocked_ = true;
      return WriteEnd::leftWaiting;
    }
    cmio_socket::countTaken();
    return WriteEnd::gone;
  }

  // Writes the first waiting delivery, which is in flight once it went out; false when none
  // may go now. Counted in flight before it is written, so that a release that comes at
  // once finds it.
  bool writeDeliveryLocked(Locked& guard, std::vector<PendingDelivery>& undeliverable,
                           WriteEnd& end) {
    const bool holding = holdsTooLongLocked();
    while (holding && deliveries_.size() > 1) {
      cmio_socket::countTaken();
      counters_->droppedDeliveries.fetch_add(1);
      undeliverable.push_back(std::move(deliveries_.front()));
      deliveries_.pop_front();
    }
    if (holding || deliveries_.empty() ||
        inFlight_.size() >= CMIOSocketService::kMaxDeliveriesInFlight)
      return false;
    PendingDelivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    std::optional<cmio_wire::SampleBufferDescription> description =
        cmio_remote::describe(delivery.sampleBuffer.get());
    if (!description) {
      cmio_socket::countTaken();
      undeliverable.push_back(std::move(delivery));
      return true;
    }
    std::uint64_t token = nextToken_++;
    inFlight_.emplace(token, Lent{delivery.sampleBuffer, Clock::now()});
    // The peer thread keeps the time for the oldest it must let go of: it learns of it now.
    const bool startsTheClock = inFlight_.size() == CMIOSocketService::kKeptForLong + 1;
    int socket = socket_.get();
    guard.unlock();
    std::vector<std::byte> bytes = cmio_wire::encode(
        cmio_wire::Delivery{delivery.streamID, token, std::move(*description),
                            delivery.discontinuity, delivery.hostTimeInNanoseconds});
    cmio_socket::Outcome outcome = cmio_socket::send(
        socket, bytes, cmio_remote::pixelsFileDescriptor(delivery.sampleBuffer.get()), false);
    guard.lock();
    if (outcome == cmio_socket::Outcome::done) {
      if (startsTheClock && servedOnThisThread != this) wake(wakeup_.get());
      return true;
    }
    inFlight_.erase(token);
    if (outcome == cmio_socket::Outcome::wouldBlock ||
        outcome == cmio_socket::Outcome::descriptorsRefused) {
      if (outcome == cmio_socket::Outcome::wouldBlock) {
        writeBlocked_ = true;
      } else {
        retryLaterLocked();
      }
      end = WriteEnd::leftWaiting;
      // Its session may have been stopped meanwhile and the stop answered: nothing of a
      // session goes after that answer.
      if (isCurrentLocked(delivery.streamID, delivery.session)) {
        deliveries_.push_front(std::move(delivery));
      } else {
        cmio_socket::countTaken();
        undeliverable.push_back(std::move(delivery));
      }
    } else {
      cmio_socket::countTaken();
      undeliverable.push_back(std::move(delivery));
      end = WriteEnd::gone;
    }
    return true;
  }

  // The peer thread's turn at writing: the wait for room, or to try a refused descriptor
  // again, is over. False when the peer is gone.
  bool flush() {
    if (idle_.load()) return true;
    std::vector<PendingDelivery> undeliverable;  // let go of once the lock is
    Locked guard(*this);
    writeBlocked_ = false;
    retryLater_ = false;
    return writeWaitingLocked(guard, undeliverable) != WriteEnd::gone;
  }

  void finish() {
    ending_.store(true);
    if (connection_) connection_->disconnect();
    std::deque<PendingDelivery> deliveries;
    std::map<std::uint64_t, Lent> inFlight;
    {
      // Under the lock, once nobody writes: no other thread writes to the descriptor once it
      // is closed.
      Locked guard(*this);
      guard.waitUntilNobodyWrites();
      cmio_socket::countTaken(deliveries_.size() + outgoing_.size());
      deliveries.swap(deliveries_);
      inFlight.swap(inFlight_);
      outgoing_.clear();
      socket_.reset();
    }
    finished_.store(true);
    wake(serviceWakeup_);
  }

  CMIOFileDescriptor socket_;
  CMIOFileDescriptor wakeup_;
  cmio_trust::Peer identity_;
  std::shared_ptr<CMIOSocketService::Counters> counters_;
  int serviceWakeup_;
  Ref<CVPixelBufferMappingCache> mappings_;  // of the buffers this peer sends
  Ref<CMIOClientConnection> connection_;
  std::set<std::string, std::less<>> inputs_;  // the provider's input streams; the peer thread's
  std::thread thread_;
  // Where a host's thread that is behind leaves deliveries to be written.
  dispatch_queue_t laterWrites_ =
      dispatch_queue_create("CMIOSocketPeer.laterWrites", DISPATCH_QUEUE_SERIAL);
  std::atomic<bool> ending_{false};
  std::atomic<bool> finished_{false};

  // Every change to what follows is made under this, which notes afterwards whether the
  // peer thread has anything to see to at its turn: a turn with nothing to do then takes
  // no lock, which another peer's thread may hold while it queues for this peer.
  class Locked {
   public:
    explicit Locked(CMIOSocketPeer& peer) : peer_(peer), guard_(peer.lock_) {}
    ~Locked() { peer_.idle_.store(peer_.idleLocked()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // For the write that the writing thread makes outside the lock.
    void unlock() { guard_.unlock(); }
    void lock() { guard_.lock(); }
    void waitUntilNobodyWrites() { peer_.writerDone_.wait(guard_, [this] { return !peer_.writing_; }); }

   private:
    CMIOSocketPeer& peer_;
    std::unique_lock<std::mutex> guard_;
  };
  bool idleLocked() const {
    return !writing_ && !writeBlocked_ && !retryLater_ && outgoing_.empty() && deliveries_.empty() &&
           inFlight_.size() <= CMIOSocketService::kKeptForLong;
  }

  std::mutex lock_;
  std::atomic<bool> idle_{true};  // idleLocked() as the last change under lock_ left it
  bool writing_ = false;       // a thread writes to the socket, the lock let go of meanwhile
  std::condition_variable writerDone_;
  bool writeBlocked_ = false;  // the socket took no more; the peer thread waits for room
  bool retryLater_ = false;    // a descriptor was refused; the peer thread tries again soon
  std::deque<std::vector<std::byte>> outgoing_;
  std::deque<PendingDelivery> deliveries_;
  std::map<std::uint64_t, Lent> inFlight_;  // by token, so the oldest comes first
  std::uint64_t nextToken_ = 1;
  std::map<std::string, std::uint64_t, std::less<>> sessions_;  // the running one of each stream
  std::uint64_t nextSession_ = 1;
};

namespace {

std::string lockPathFor(const std::filesystem::path& socketPath) {
  return socketPath.string() + ".lock";
}

// The lock file at `lockPath`, locked. A serving process removes its lock file as it stops,
// still holding it, so a lock taken on a file that is no longer the one at the path is
// worthless: then the file at the path is tried again.
CMIOFileDescriptor takeLock(const std::string& lockPath, const std::filesystem::path& socketPath,
                            std::string* failure) {
  for (;;) {
    CMIOFileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
      *failure = lockPath + ": " + std::strerror(errno);
      return {};
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      *failure = "another process already serves " + socketPath.string();
      return {};
    }
    struct stat locked {};
    struct stat named {};
    if (fstat(lock.get(), &locked) != 0 || (stat(lockPath.c_str(), &named) != 0 && errno != ENOENT)) {
      *failure = lockPath + ": " + std::strerror(errno);
      return {};
    }
    if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) return lock;
  }
}

// Set once, before the handlers are installed, and only read by them.
char terminationSocketPath[sizeof(sockaddr_un::sun_path)];
char terminationLockPath[sizeof(sockaddr_un::sun_path) + 5];

void removeFilesAndEnd(int signal) {
  unlink(terminationSocketPath);
  unlink(terminationLockPath);
  // The handler was reset to the default: the signal, unblocked once this returns, ends the
  // process as it would have.
  raise(signal);
}

}  // namespace

bool CMIOSocketService::serve(const std::filesystem::path& socketPath, std::string* failure) {
  std::unique_ptr<CMIOSocketService> service = listen(socketPath, failure);
  if (!service) return false;
  CMIOService::shared().addOutlet(std::move(service));
  return true;
}

std::unique_ptr<CMIOSocketService> CMIOSocketService::listen(
    const std::filesystem::path& socketPath, std::string* failure) {
  CMIOFileDescriptor lock = takeLock(lockPathFor(socketPath), socketPath, failure);
  if (!lock) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.string().size() >= sizeof address.sun_path) {
    *failure = socketPath.string() + ": the path is too long for a socket";
    return nullptr;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size() + 1);
  // Holding the lock, whatever is at the path was left by a process that is gone.
  unlink(socketPath.c_str());
  CMIOFileDescriptor listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  mode_t previousMask = umask(0077);
  bool bound = listener && bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof address) == 0;
  umask(previousMask);
  if (!bound || ::listen(listener.get(), 64) != 0) {
    *failure = socketPath.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<CMIOSocketService>(
      new CMIOSocketService(socketPath, std::move(lock), std::move(listener)));
}

CMIOSocketService::CMIOSocketService(std::filesystem::path socketPath, CMIOFileDescriptor lock,
                                     CMIOFileDescriptor listener)
    : socketPath_(std::move(socketPath)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

CMIOSocketService::~CMIOSocketService() {
  stopping_.store(true);
  wake(wakeup_.get());
  thread_.join();
  std::vector<Ref<CMIOSocketPeer>> peers;
  {
    std::lock_guard guard(peersLock_);
    peers.swap(peers_);
  }
  for (const Ref<CMIOSocketPeer>& peer : peers) peer->end();
  for (const Ref<CMIOSocketPeer>& peer : peers) peer->join();
  unlink(socketPath_.c_str());
  unlink(lockPathFor(socketPath_).c_str());  // still locked: see takeLock
}

void CMIOSocketService::removeFilesOnTermination(const std::filesystem::path& socketPath) {
  std::snprintf(terminationSocketPath, sizeof terminationSocketPath, "%s", socketPath.c_str());
  std::snprintf(terminationLockPath, sizeof terminationLockPath, "%s",
                lockPathFor(socketPath).c_str());
  struct sigaction action {};
  action.sa_handler = removeFilesAndEnd;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void CMIOSocketService::acceptLoop() {
  pthread_setname_np(pthread_self(), "cmio-accept");
  for (;;) {
    pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents) {
      drain(wakeup_.get());
      if (stopping_.load()) return;
      reapFinishedPeers();
    }
    if (watched[0].revents & POLLIN) {
      CMIOFileDescriptor accepted(
          accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (accepted) admit(std::move(accepted));
    }
  }
}

void CMIOSocketService::admit(CMIOFileDescriptor socket) {
  std::string reason;
  std::optional<cmio_trust::Peer> identity = cmio_trust::admitClient(socket.get(), &reason);
  if (!identity) {
    counters_->refusedPeers.fetch_add(1);
    return;
  }
  std::lock_guard guard(peersLock_);
  if (std::optional<std::string> refusal = refusalLocked(identity->pid)) {
    counters_->refusedPeers.fetch_add(1);
    // A fresh socket has room for one small record: this never waits.
    cmio_wire::Welcome welcome;
    welcome.refusal = cmio_wire::Error{CMIOExtensionErrorDomain, kErrorTooManyConnections, *refusal};
    cmio_socket::countQueued();
    if (cmio_socket::send(socket.get(), cmio_wire::encode(welcome), -1, false) !=
        cmio_socket::Outcome::done)
      cmio_socket::countTaken();
    return;
  }
  auto peer =
      make<CMIOSocketPeer>(std::move(socket), std::move(*identity), counters_, wakeup_.get());
  peer->start();
  peers_.push_back(std::move(peer));
}

std::optional<std::string> CMIOSocketService::refusalLocked(pid_t pid) const {
  std::size_t served = 0;
  std::size_t ofThisProcess = 0;
  for (const Ref<CMIOSocketPeer>& peer : peers_) {
    if (peer->finished()) continue;
    ++served;
    if (peer->pid() == pid) ++ofThisProcess;
  }
  if (served >= kMaxPeers)
    return "The camera service serves at most " + std::to_string(kMaxPeers) +
           " connections at once.";
  if (ofThisProcess >= kMaxPeersPerProcess)
    return "The camera service serves at most " + std::to_string(kMaxPeersPerProcess) +
           " connections of one process at once.";
  return std::nullopt;
}

void CMIOSocketService::reapFinishedPeers() {
  std::vector<Ref<CMIOSocketPeer>> finished;
  {
    std::lock_guard guard(peersLock_);
    auto end =
        std::stable_partition(peers_.begin(), peers_.end(),
                              [](const Ref<CMIOSocketPeer>& peer) { return !peer->finished(); });
    finished.assign(std::make_move_iterator(end), std::make_move_iterator(peers_.end()));
    peers_.erase(end, peers_.end());
  }
  for (const Ref<CMIOSocketPeer>& peer : finished) peer->join();
}
