#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreMediaIO/CMIOCallbackGate.h"
#include "CoreMediaIO/CMIOExtensionSources.h"
#include "dispatch/dispatch.h"

enum CMIOExtensionStreamDirection : int {
  CMIOExtensionStreamDirectionSource = 0,  // the extension sends, clients receive
  CMIOExtensionStreamDirectionSink = 1,    // clients send, the extension consumes
};

enum CMIOExtensionStreamClockType : int {
  CMIOExtensionStreamClockTypeHostTime = 0,
  CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
  CMIOExtensionStreamClockTypeCustom = 2,
};

using CMIOExtensionStreamDiscontinuityFlags = std::uint32_t;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagNone = 0;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6;

// The result of one consume request: the buffer (absent on error), its sequence number,
// its discontinuity flags, whether more buffers wait, and an error.
using CMIOExtensionConsumeHandler =
    std::function<void(Ref<CMSampleBuffer> sampleBuffer, std::uint64_t sequenceNumber,
                       CMIOExtensionStreamDiscontinuityFlags discontinuity,
                       bool hasMoreSampleBuffers, Ref<NSError> error)>;

// How the service reaches one client that streams: on the client's queue, a received
// buffer (output streams) or a scheduled output (input streams). Without a queue, the
// callbacks run on the sending thread, in sending order: for the service's own transports,
// whose callbacks never block and only hand the buffer to a socket. (A client across
// processes that gives none gets a serial queue of its own.)
struct CMIOStreamClientCallbacks {
  dispatch_queue_t queue;
  std::function<void(Ref<CMSampleBuffer> sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                     std::uint64_t hostTimeInNanoseconds)>
      sampleBufferReceived;
  std::function<void(std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds)>
      scheduledOutputChanged;
};

// One start of a stream by one client: its callbacks, and the gate that its stop shuts, so
// that nothing posted for it before runs once the stop returned.
struct CMIOStreamClientSession {
  CMIOStreamClientCallbacks callbacks;
  CMIOCallbackGate gate;
};

inline constexpr long CMIOExtensionErrorClientNotStreaming = 1;
inline constexpr long CMIOExtensionErrorQueueFull = 2;
inline constexpr long CMIOExtensionErrorNotAuthorized = 3;
inline constexpr long CMIOExtensionErrorAlreadyStreaming = 4;
inline constexpr long CMIOExtensionErrorSourceGone = 5;
inline constexpr const char* CMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

// The clients streaming from or into a stream, in start order: an immutable list that the
// stream shares, so taking it copies nothing.
class CMIOExtensionClientList {
 public:
  using Clients = std::vector<Ref<CMIOExtensionClient>>;
  explicit CMIOExtensionClientList(std::shared_ptr<const Clients> clients)
      : clients_(std::move(clients)) {}

  bool empty() const { return clients_->empty(); }
  std::size_t size() const { return clients_->size(); }
  Clients::const_iterator begin() const { return clients_->begin(); }
  Clients::const_iterator end() const { return clients_->end(); }
  const Ref<CMIOExtensionClient>& front() const { return clients_->front(); }
  const Ref<CMIOExtensionClient>& operator[](std::size_t index) const { return (*clients_)[index]; }
  const Ref<CMIOExtensionClient>& at(std::size_t index) const { return clients_->at(index); }
  // A copy of one's own.
  operator Clients() const { return *clients_; }  // NOLINT: reads like the list it is

 private:
  std::shared_ptr<const Clients> clients_;
};

class CMIOExtensionStream final : public NSObject {
 public:
  // The framework holds `source` weakly.
  CMIOExtensionStream(std::string localizedName, Ref<NSUUID> streamID,
                      CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
                      CMIOExtensionStreamSource* source);

  const std::string& localizedName() const { return localizedName_; }
  NSUUID* streamID() const { return streamID_.get(); }
  CMIOExtensionStreamDirection direction() const { return direction_; }
  CMIOExtensionStreamClockType clockType() const { return clockType_; }
  // Nothing once the source is gone.
  Ref<CMIOExtensionStreamSource> source() const { return source_.get(); }

  // ---- For the extension -----------------------------------------------------------

  // The clients that started the stream and have not stopped it, in the order they started.
  CMIOExtensionClientList streamingClients() const;
  // Input streams: asks for the next buffer of `client`. The handler runs exactly once, on
  // a framework thread, never within this call: at once when a buffer waits, else when the
  // client enqueues its next one (on the thread that enqueues it, when no completion waits
  // ahead of it); with an error when the client is not streaming or stops first. An
  // injected fault completes it at once with an error, and with the buffer that waited.
  void consumeSampleBufferFromClient(CMIOExtensionClient* client,
                                     CMIOExtensionConsumeHandler completionHandler);
  // Output streams: hands the buffer, by reference, to every client streaming from it. An
  // injected fault drops it, which lets a test see a send that no client receives.
  // Buffers sent from one thread (or serial queue) reach each client in the order sent.
  void sendSampleBuffer(CMSampleBuffer* sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        std::uint64_t hostTimeInNanoseconds);
  // Input streams: tells every client streaming into it that a buffer was output.
  void notifyScheduledOutputChanged(CMIOExtensionScheduledOutput* scheduledOutput);

  // ---- For the service, on behalf of clients -----------------------------------------

  // Asks the source for authorization, registers the client, then calls startStream.
  // `sinkQueueCapacity` bounds the client's queue of buffers on an input stream.
  bool startForClient(CMIOExtensionClient* client, CMIOStreamClientCallbacks callbacks,
                      std::size_t sinkQueueCapacity, Ref<NSError>* error);
  // Unregisters the client, fails its waiting consume requests, then calls stopStream.
  bool stopForClient(CMIOExtensionClient* client, Ref<NSError>* error);
  // Input streams: queues a buffer from the client; fails when the queue is full or the
  // client is not streaming.
  bool enqueueFromClient(CMIOExtensionClient* client, Ref<CMSampleBuffer> sampleBuffer,
                         CMIOExtensionStreamDiscontinuityFlags discontinuity, Ref<NSError>* error);

 private:
  struct QueuedBuffer {
    Ref<CMSampleBuffer> sampleBuffer;
    std::uint64_t sequenceNumber;
    CMIOExtensionStreamDiscontinuityFlags discontinuity;
  };
  using SharedCallbacks = std::shared_ptr<CMIOStreamClientSession>;
  // Where sends and scheduled outputs go, in start order: a sender takes it under the lock
  // with one reference and posts after letting go.
  using Deliveries = std::vector<SharedCallbacks>;
  struct StreamingClient {
    Ref<CMIOExtensionClient> client;
    SharedCallbacks callbacks;
    std::size_t capacity;
    std::uint64_t nextSequenceNumber = 0;
    std::deque<QueuedBuffer> queued;
    std::deque<CMIOExtensionConsumeHandler> waitingRequests;
  };

  StreamingClient* findLocked(const CMIOExtensionClient* client);
  SharedCallbacks removeLocked(const CMIOExtensionClient* client);
  void publishClientsLocked();
  // Takes the current deliveries and counts the caller as posting until it calls
  // finishPosting, so a stopped client is sure to get nothing once stopForClient returns;
  // nothing, and no call of finishPosting, when nobody streams.
  std::shared_ptr<const Deliveries> beginPosting();
  void finishPosting();
  void complete(CMIOExtensionConsumeHandler handler, Ref<CMSampleBuffer> sampleBuffer,
                std::uint64_t sequenceNumber, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                bool hasMore, Ref<NSError> error);

  std::string localizedName_;
  Ref<NSUUID> streamID_;
  CMIOExtensionStreamDirection direction_;
  CMIOExtensionStreamClockType clockType_;
  WeakRef<CMIOExtensionStreamSource> source_;
  dispatch_queue_t frameworkQueue_;  // where consume requests complete

  mutable std::mutex lock_;
  std::vector<StreamingClient> clients_;  // in start order
  // Both follow clients_, replaced whole on every start and stop.
  std::shared_ptr<const CMIOExtensionClientList::Clients> clientList_ =
      std::make_shared<const CMIOExtensionClientList::Clients>();
  std::shared_ptr<const Deliveries> deliveries_ = std::make_shared<const Deliveries>();
  int postingSenders_ = 0;
  std::condition_variable postingFinished_;
  int postedCompletions_ = 0;  // on frameworkQueue_, yet to run
};
