#include "CoreMediaIO/Wire/CMIOSocketConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <type_traits>

#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "CoreMediaIO/Wire/CMIOPeerTrust.h"
#include "CoreMediaIO/Wire/CMIORemoteSampleBuffer.h"
#include "dispatch/Engine.h"

namespace {

constexpr long kNotConnected = 100;
constexpr std::chrono::milliseconds kDescriptorRetryInterval{10};

Ref<NSError> notConnected() {
  return make<NSError>(CMIOExtensionErrorDomain, kNotConnected, "The client is not connected.");
}

// A client whose service runs in another process: every call is a message and its reply,
// but an enqueue, which waits for nothing (its buffer's release says whether the service
// refused it); a reader thread takes in replies, deliveries and releases. A caller waiting for its reply
// reads the socket itself while nobody else does, so that the reply wakes it at once
// rather than the reader, which would then have to wake it.
class SocketConnection final : public CMIOClientConnection {
 public:
  explicit SocketConnection(CMIOFileDescriptor socket)
      : socket_(std::make_shared<CMIOFileDescriptor>(std::move(socket))) {}

  // The reader can no longer answer a call here: closing is the disconnect, which the
  // service carries out as soon as it sees the socket close.
  ~SocketConnection() override {
    close();
    if (reader_.joinable()) {
      // The last reference can go on the reader thread itself (a buffer released there).
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
  }

  // Waits for the service's welcome; false, with an error, when it refuses or is gone.
  bool open(Ref<NSError>* error) {
    std::optional<cmio_wire::Message> message = receiveDuringOpen();
    // A service that cannot tell which process connected asks for proof first.
    if (auto* challenge = message ? std::get_if<cmio_wire::Challenge>(&*message) : nullptr) {
      send(cmio_wire::Proof{challenge->nonce});
      message = receiveDuringOpen();
    }
    auto* welcome = message ? std::get_if<cmio_wire::Welcome>(&*message) : nullptr;
    if (!welcome) {
      if (error)
        *error =
            make<NSError>(CMIOExtensionErrorDomain, kNotConnected, "The camera service is gone.");
      return false;
    }
    if (welcome->refusal) {
      if (error) *error = toError(*welcome->refusal);
      return false;
    }
    clientID_ = make<NSUUID>(welcome->clientID);
    serviceConfinement_ = welcome->serviceConfinement;
    reader_ = std::thread(
        [self = WeakRef<SocketConnection>(this), socket = socket_] { read(self, socket->get()); });
    return true;
  }

  NSUUID* clientID() const override { return clientID_.get(); }
  std::string serviceConfinement() const override { return serviceConfinement_; }

  std::vector<CMIODeviceInfo> devices() override {
    std::optional<cmio_wire::Reply> reply = call(operation(cmio_wire::Operation::devices), nullptr);
    return reply ? std::move(reply->devices) : std::vector<CMIODeviceInfo>{};
  }

  CMIOExtensionPropertySet providerAvailableProperties() override {
    return propertySet(operation(cmio_wire::Operation::providerAvailableProperties));
  }
  Ref<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& keys,
                                                          Ref<NSError>* error) override {
    return properties<CMIOExtensionProviderProperties>(
        query(cmio_wire::Operation::providerProperties, {}, keys), error);
  }
  bool setProviderProperties(CMIOExtensionProviderProperties* properties,
                             Ref<NSError>* error) override {
    return succeeded(
        call(change(cmio_wire::Operation::setProviderProperties, {}, properties), error), error);
  }

  CMIOExtensionPropertySet deviceAvailableProperties(const std::string& deviceID) override {
    return propertySet(operation(cmio_wire::Operation::deviceAvailableProperties, deviceID));
  }
  Ref<CMIOExtensionDeviceProperties> deviceProperties(const std::string& deviceID,
                                                      const CMIOExtensionPropertySet& keys,
                                                      Ref<NSError>* error) override {
    return properties<CMIOExtensionDeviceProperties>(
        query(cmio_wire::Operation::deviceProperties, deviceID, keys), error);
  }
  bool setDeviceProperties(const std::string& deviceID, CMIOExtensionDeviceProperties* properties,
                           Ref<NSError>* error) override {
    return succeeded(
        call(change(cmio_wire::Operation::setDeviceProperties, deviceID, properties), error),
        error);
  }

  CMIOExtensionPropertySet streamAvailableProperties(const std::string& streamID) override {
    return propertySet(operation(cmio_wire::Operation::streamAvailableProperties, streamID));
  }
  Ref<CMIOExtensionStreamProperties> streamProperties(const std::string& streamID,
                                                      const CMIOExtensionPropertySet& keys,
                                                      Ref<NSError>* error) override {
    return properties<CMIOExtensionStreamProperties>(
        query(cmio_wire::Operation::streamProperties, streamID, keys), error);
  }
  bool setStreamProperties(const std::string& streamID, CMIOExtensionStreamProperties* properties,
                           Ref<NSError>* error) override {
    return succeeded(
        call(change(cmio_wire::Operation::setStreamProperties, streamID, properties), error),
        error);
  }

  bool startStream(const std::string& streamID, CMIOStreamClientCallbacks callbacks,
                   Ref<NSError>* error, std::size_t sinkQueueCapacity) override {
    cmio_wire::Call start = operation(cmio_wire::Operation::startStream, streamID);
    start.sinkQueueCapacity =
        static_cast<std::uint32_t>(std::min<std::size_t>(sinkQueueCapacity, UINT32_MAX));
    start.wantsSampleBuffers = static_cast<bool>(callbacks.sampleBufferReceived);
    start.wantsScheduledOutputs = static_cast<bool>(callbacks.scheduledOutputChanged);
    // Nothing here sends in the caller's process: callbacks without a queue run in order on
    // one of their own.
    if (!callbacks.queue)
      callbacks.queue = dispatch_queue_create("CMIOSocketConnection", DISPATCH_QUEUE_SERIAL);
    auto session = std::make_shared<CMIOStreamClientSession>(std::move(callbacks));
    std::shared_ptr<CMIOStreamClientSession> previous;
    std::optional<std::size_t> previousCapacity;
    {
      // In place before the reply: the first delivery may come before it.
      std::lock_guard guard(lock_);
      if (auto known = sessions_.find(streamID); known != sessions_.end())
        previous = known->second;
      if (auto known = sinkCapacities_.find(streamID); known != sinkCapacities_.end())
        previousCapacity = known->second;
      sessions_[streamID] = session;
      sinkCapacities_[streamID] = std::max<std::size_t>(sinkQueueCapacity, 1);
    }
    if (succeeded(call(std::move(start), error), error)) return true;
    {
      std::lock_guard guard(lock_);
      if (previous) {
        sessions_[streamID] = std::move(previous);
      } else {
        sessions_.erase(streamID);
      }
      if (previousCapacity) {
        sinkCapacities_[streamID] = *previousCapacity;
      } else {
        sinkCapacities_.erase(streamID);
      }
    }
    session->gate.shut();
    return false;
  }

  // The reader forgets the stream's session as it takes the reply, so that a delivery
  // written after it reaches nobody, however soon it follows; what the reader posted before
  // does nothing once the gate is shut.
  bool stopStream(const std::string& streamID, Ref<NSError>* error) override {
    std::shared_ptr<CMIOStreamClientSession> session = sessionOf(streamID);
    if (!succeeded(call(operation(cmio_wire::Operation::stopStream, streamID), error), error))
      return false;
    if (session) session->gate.shut();
    return true;
  }

  bool enqueueSampleBuffer(const std::string& streamID, CMSampleBuffer* sampleBuffer,
                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                           Ref<NSError>* error) override {
    std::optional<cmio_wire::SampleBufferDescription> description =
        cmio_remote::describe(sampleBuffer);
    if (!description) {
      if (error)
        *error =
            make<NSError>(CMIOExtensionErrorDomain, kCMSampleBufferError_RequiredParameterMissing,
                          "The sample buffer has no pixels to send.");
      return false;
    }
    cmio_wire::Enqueue enqueue{streamID, 0, std::move(*description), discontinuity};
    {
      // Held until the service says every process has let go of it, and counted against
      // the stream's capacity until then, so that a full queue is known here, at once.
      std::lock_guard guard(lock_);
      auto capacity = sinkCapacities_.find(streamID);
      if (!connected_ || capacity == sinkCapacities_.end()) {
        if (error) {
          *error = connected_ ? make<NSError>(CMIOExtensionErrorDomain,
                                              CMIOExtensionErrorClientNotStreaming,
                                              "The client does not stream into this stream.")
                              : notConnected();
        }
        return false;
      }
      std::size_t& unreleased = unreleased_[streamID];
      if (unreleased >= capacity->second) {
        if (error)
          *error = make<NSError>(CMIOExtensionErrorDomain, CMIOExtensionErrorQueueFull,
                                 "The stream's buffer queue is full.");
        return false;
      }
      ++unreleased;
      enqueue.token = nextToken_++;
      lent_.emplace(enqueue.token, Lent{Ref<CMSampleBuffer>::retain(sampleBuffer), streamID});
    }
    std::uint64_t token = enqueue.token;
    if (send(enqueue, cmio_remote::pixelsFileDescriptor(sampleBuffer)) == cmio_socket::Outcome::done)
      return true;
    Lent unsent = takeLent(token);
    if (error) *error = notConnected();
    return false;
  }

  LateRefusals lateEnqueueRefusals() const override {
    std::lock_guard guard(lock_);
    return lateRefusals_;
  }

  std::uint64_t postponedDescriptorSends() const override { return postponedDescriptorSends_.load(); }

  void disconnect() override {
    {
      std::lock_guard guard(lock_);
      if (!connected_) return;
    }
    call(operation(cmio_wire::Operation::disconnect), nullptr);
    close();
  }

 private:
  std::optional<cmio_wire::Message> receiveDuringOpen() {
    cmio_socket::Record record;
    if (cmio_socket::receive(socket_->get(), record, true) != cmio_socket::Outcome::done)
      return std::nullopt;
    cmio_socket::countTaken();
    return cmio_wire::decode(record.bytes, record.fileDescriptors.size());
  }

  static Ref<NSError> toError(const cmio_wire::Error& error) {
    return make<NSError>(error.domain, static_cast<long>(error.code), error.description);
  }

  static cmio_wire::Call operation(cmio_wire::Operation operation, std::string objectID = {}) {
    cmio_wire::Call call;
    call.operation = operation;
    call.objectID = std::move(objectID);
    return call;
  }
  static cmio_wire::Call query(cmio_wire::Operation kind, std::string objectID,
                               const CMIOExtensionPropertySet& keys) {
    cmio_wire::Call call = operation(kind, std::move(objectID));
    call.keys = keys;
    return call;
  }
  static cmio_wire::Call change(cmio_wire::Operation kind, std::string objectID,
                                const CMIOExtensionProperties* properties) {
    cmio_wire::Call call = operation(kind, std::move(objectID));
    if (properties) call.properties = properties->propertiesDictionary();
    return call;
  }

  CMIOExtensionPropertySet propertySet(cmio_wire::Call request) {
    std::optional<cmio_wire::Reply> reply = call(std::move(request), nullptr);
    return reply ? std::move(reply->propertySet) : CMIOExtensionPropertySet{};
  }

  template <class Properties>
  Ref<Properties> properties(cmio_wire::Call request, Ref<NSError>* error) {
    std::optional<cmio_wire::Reply> reply = call(std::move(request), error);
    if (!succeeded(reply, error) || reply->payload != cmio_wire::ReplyPayload::properties)
      return nullptr;
    return make<Properties>(std::move(reply->properties));
  }

  static bool succeeded(const std::optional<cmio_wire::Reply>& reply, Ref<NSError>* error) {
    if (!reply) return false;
    if (error && reply->error) *error = toError(*reply->error);
    return reply->succeeded;
  }

  // Sends the request and waits for its reply; nothing, with an error, when the
  // connection is closed or closes first.
  template <class Request>
  std::optional<cmio_wire::Reply> call(Request request, Ref<NSError>* error,
                                       int fileDescriptor = -1) {
    std::unique_lock guard(lock_);
    if (!connected_) {
      if (error) *error = notConnected();
      return std::nullopt;
    }
    request.callID = nextCallID_++;
    std::uint32_t callID = request.callID;
    WaitingCall waiting;
    if constexpr (std::is_same_v<Request, cmio_wire::Call>) {
      if (request.operation == cmio_wire::Operation::stopStream)
        waiting.stopsStream = request.objectID;
    }
    waiting_.emplace(callID, std::move(waiting));
    guard.unlock();
    cmio_socket::Outcome sent = send(request, fileDescriptor);
    guard.lock();
    while (sent == cmio_socket::Outcome::done && !waiting_.at(callID).reply && connected_) {
      // Tried under lock_, which the reader needs to hand a reply over: a caller that gets
      // to read cannot find its reply taken meanwhile.
      std::unique_lock reading(readRole_, std::try_to_lock);
      if (!reading) {
        replied_.wait(guard);
        continue;
      }
      guard.unlock();
      takeNext(true);
      reading.unlock();
      guard.lock();
    }
    std::optional<cmio_wire::Reply> reply = std::move(waiting_.at(callID).reply);
    waiting_.erase(callID);
    if (!reply && error) *error = notConnected();
    return reply;
  }

  cmio_socket::Outcome send(const cmio_wire::Message& message, int fileDescriptor = -1) {
    std::vector<std::byte> bytes = cmio_wire::encode(message);
    cmio_socket::countQueued();
    std::lock_guard guard(sendLock_);
    cmio_socket::Outcome outcome;
    // Descriptors the kernel takes no more of for now (too many in flight from this user,
    // which any of the user's processes can bring about) go again shortly; the service is
    // fine. Closing ends the wait.
    while ((outcome = cmio_socket::send(socket_->get(), bytes, fileDescriptor, true)) ==
               cmio_socket::Outcome::descriptorsRefused &&
           open_.load()) {
      postponedDescriptorSends_.fetch_add(1);
      std::this_thread::sleep_for(kDescriptorRetryInterval);
    }
    if (outcome != cmio_socket::Outcome::done) cmio_socket::countTaken();
    return outcome;
  }

  // Ends the connection locally: waiting calls fail, later ones fail at once, and no
  // callback runs once it returns.
  void close() {
    std::map<std::string, std::shared_ptr<CMIOStreamClientSession>, std::less<>> sessions;
    {
      std::lock_guard guard(lock_);
      if (!connected_) return;
      connected_ = false;
      open_.store(false);
      sessions.swap(sessions_);
    }
    replied_.notify_all();
    shutdown(socket_->get(), SHUT_RDWR);
    for (const auto& [streamID, session] : sessions) session->gate.shut();
    std::map<std::uint64_t, Lent> lent;
    std::lock_guard guard(lock_);
    lent.swap(lent_);
    unreleased_.clear();
  }

  // Waits for something to read, then takes in all there is unless a caller reads. What a
  // message posts to the client's queues runs on this thread right after it, without a
  // wake-up, when those queues are idle; by then it no longer reads, so a callback may call in.
  static void read(WeakRef<SocketConnection> weakSelf, int socket) {
    for (;;) {
      pollfd readable{socket, POLLIN, 0};
      bool failed = poll(&readable, 1, -1) < 0 && errno != EINTR;
      Ref<SocketConnection> self = weakSelf.get();
      if (!self) return;
      if (failed) {
        self->close();
        return;
      }
      for (;;) {
        Taken taken;
        {
          // Left before the posts run; one message at a time, so that none waits for later ones.
          dispatch_detail::RunPostsHere here;
          std::lock_guard reading(self->readRole_);
          taken = self->takeNext(false);
        }
        if (taken == Taken::gone) return;
        if (taken == Taken::nothing) break;
      }
    }
  }

  enum class Taken { message, nothing, gone };

  // Takes in the next record, waiting for one or not; gone, and the connection closed, when
  // the service is gone or sent what it never sends. Only with readRole_ held.
  Taken takeNext(bool wait) {
    cmio_socket::Record record;
    cmio_socket::Outcome outcome = cmio_socket::receive(socket_->get(), record, wait);
    if (outcome == cmio_socket::Outcome::wouldBlock) return Taken::nothing;
    if (outcome == cmio_socket::Outcome::closed) {
      close();
      return Taken::gone;
    }
    std::optional<cmio_wire::Message> message;
    if (outcome == cmio_socket::Outcome::done)
      message = cmio_wire::decode(record.bytes, record.fileDescriptors.size());
    bool taken = message && take(*message, record.fileDescriptors);
    cmio_socket::countTaken();
    if (taken) return Taken::message;
    close();
    return Taken::gone;
  }

  // False for a message a service never sends.
  bool take(cmio_wire::Message& message, std::vector<CMIOFileDescriptor>& fileDescriptors) {
    if (auto* reply = std::get_if<cmio_wire::Reply>(&message)) {
      std::lock_guard guard(lock_);
      auto waiting = waiting_.find(reply->callID);
      if (waiting == waiting_.end() || waiting->second.reply) return false;
      if (reply->succeeded && waiting->second.stopsStream) {
        sessions_.erase(*waiting->second.stopsStream);
        sinkCapacities_.erase(*waiting->second.stopsStream);
      }
      waiting->second.reply = std::move(*reply);
      replied_.notify_all();
    } else if (auto* delivery = std::get_if<cmio_wire::Delivery>(&message)) {
      receive(*delivery, std::move(fileDescriptors.front()));
    } else if (auto* output = std::get_if<cmio_wire::ScheduledOutput>(&message)) {
      std::shared_ptr<CMIOStreamClientSession> session = sessionOf(output->streamID);
      if (session && session->callbacks.scheduledOutputChanged) {
        dispatch_async(session->callbacks.queue, [session, sequence = output->sequenceNumber,
                                                  hostTime = output->hostTimeInNanoseconds] {
          session->gate.pass([&] { session->callbacks.scheduledOutputChanged(sequence, hostTime); });
        });
      }
    } else if (auto* release = std::get_if<cmio_wire::Release>(&message)) {
      Lent released = takeLent(release->token);
      if (released.sampleBuffer && release->refusal) {
        std::lock_guard guard(lock_);
        ++lateRefusals_.count;
        lateRefusals_.last = toError(*release->refusal);
      }
    } else {
      return false;
    }
    return true;
  }

  void receive(const cmio_wire::Delivery& delivery, CMIOFileDescriptor pixels) {
    WeakRef<SocketConnection> weakSelf(this);
    std::uint64_t token = delivery.token;
    Ref<CMSampleBuffer> sampleBuffer = cmio_remote::receive(
        delivery.buffer, std::move(pixels), mappings_.get(), [weakSelf, token] {
          if (Ref<SocketConnection> self = weakSelf.get())
            self->send(cmio_wire::Release{token, std::nullopt});
        });
    std::shared_ptr<CMIOStreamClientSession> session = sessionOf(delivery.streamID);
    if (!sampleBuffer || !session || !session->callbacks.sampleBufferReceived) return;
    dispatch_async(session->callbacks.queue,
                   [session, sampleBuffer = std::move(sampleBuffer),
                    discontinuity = delivery.discontinuity, hostTime = delivery.hostTimeInNanoseconds] {
                     session->gate.pass([&] {
                       session->callbacks.sampleBufferReceived(sampleBuffer, discontinuity, hostTime);
                     });
                   });
  }

  struct Lent {
    Ref<CMSampleBuffer> sampleBuffer;
    std::string streamID;
  };

  // What the connection lent as `token`, no longer counted; empty when unknown. Let go of
  // by the caller, without lock_.
  Lent takeLent(std::uint64_t token) {
    std::lock_guard guard(lock_);
    auto lent = lent_.find(token);
    if (lent == lent_.end()) return {};
    Lent taken = std::move(lent->second);
    lent_.erase(lent);
    if (auto unreleased = unreleased_.find(taken.streamID); unreleased != unreleased_.end()) {
      if (--unreleased->second == 0) unreleased_.erase(unreleased);
    }
    return taken;
  }

  std::shared_ptr<CMIOStreamClientSession> sessionOf(const std::string& streamID) {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(streamID);
    return found == sessions_.end() ? nullptr : found->second;
  }

  // Shared with the reader thread, which may outlive this object by a moment.
  std::shared_ptr<CMIOFileDescriptor> socket_;
  Ref<NSUUID> clientID_;
  std::string serviceConfinement_;
  Ref<CVPixelBufferMappingCache> mappings_ =
      make<CVPixelBufferMappingCache>(cmio_remote::kMappedBuffersPerPeer);
  std::thread reader_;
  std::mutex sendLock_;  // one record at a time
  std::atomic<bool> open_{true};  // connected_, for a sender that waits without lock_
  std::atomic<std::uint64_t> postponedDescriptorSends_{0};
  // Whoever takes records off the socket, one at a time: the reader, or a waiting caller.
  // Taken before lock_, or tried while holding it.
  std::mutex readRole_;

  mutable std::mutex lock_;
  std::condition_variable replied_;
  bool connected_ = true;
  std::uint32_t nextCallID_ = 1;
  struct WaitingCall {
    std::optional<cmio_wire::Reply> reply;
    std::optional<std::string> stopsStream;  // whose session goes with a successful reply
  };
  std::map<std::uint32_t, WaitingCall> waiting_;
  std::map<std::string, std::shared_ptr<CMIOStreamClientSession>, std::less<>> sessions_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, Lent> lent_;  // enqueued buffers the service still holds
  // Per stream started: the queue capacity asked for, and how many buffers count against it.
  std::map<std::string, std::size_t, std::less<>> sinkCapacities_;
  std::map<std::string, std::size_t, std::less<>> unreleased_;
  LateRefusals lateRefusals_;
};

}  // namespace

Ref<CMIOClientConnection> CMIOConnectOverSocket(const std::filesystem::path& socketPath,
                                                Ref<NSError>* error) {
  CMIOFileDescriptor socket = cmio_socket::connectTo(socketPath.string());
  if (!socket || !cmio_trust::trustService(socket.get())) {
    if (error)
      *error = make<NSError>(CMIOExtensionErrorDomain, 101, "No camera extension is running.");
    return nullptr;
  }
  auto connection = make<SocketConnection>(std::move(socket));
  if (!connection->open(error)) return nullptr;
  return connection;
}
