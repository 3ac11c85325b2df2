/*
 * Carries sample buffers between an extension and the clients of one stream. Source streams push:
 * sendSampleBuffer takes a snapshot of the client sessions and posts to each through its gate.
 * Sink streams pull: enqueueFromClient queues a buffer or answers a consume request that already
 * waits, and other answers go through complete onto a serial framework queue. lock_ guards the
 * client list, the queues and both counters, and is released before handlers, client callbacks or
 * the source are called. A client must pass startForClient before it can enqueue or receive.
 */
#include "CoreMediaIO/CMIOExtensionStream.h"

#include <algorithm>

#include "testing/FaultInjection.h"

namespace {

Ref<NSError> streamError(long code, std::string description) {
  return make<NSError>(CMIOExtensionErrorDomain, code, std::move(description));
}

// Makes the error only for a caller that asked for it: a host retrying a full queue
// should not pay for errors it never reads.
void report(Ref<NSError>* out, long code, const char* description) {
  if (out) *out = streamError(code, description);
}

// Calls a streaming client through its session's gate: on the client's queue, or right here
// for a client that gives none.
template <class Call>
void callClient(const std::shared_ptr<CMIOStreamClientSession>& session, Call call) {
  // Without a queue the call runs before callClient returns, while the sender still counts as
  // posting. Such a callback must not stop a client of this stream, as stopForClient waits for
  // that count to reach zero.
  if (!session->callbacks.queue) {
    session->gate.pass([&] { call(session->callbacks); });
    return;
  }
  // The block shares ownership of the session, which may leave clients_ before the block runs. The
  // gate is tested when the block runs, not when it is posted, so a stop in between still silences
  // it.
  dispatch_async(session->callbacks.queue, [session, call = std::move(call)] {
    session->gate.pass([&] { call(session->callbacks); });
  });
}

}  // namespace

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName, Ref<NSUUID> streamID,
                                         CMIOExtensionStreamDirection direction,
                                         CMIOExtensionStreamClockType clockType,
                                         CMIOExtensionStreamSource* source)
    : localizedName_(std::move(localizedName)),
      streamID_(std::move(streamID)),
      direction_(direction),
      clockType_(clockType),
      source_(source),
      frameworkQueue_(dispatch_queue_create("CMIOExtensionStream.framework", DISPATCH_QUEUE_SERIAL)) {}

// The pointer leads into clients_, whose entries can move when a client is added or removed, so it
// is good only while lock_ stays held.
CMIOExtensionStream::StreamingClient* CMIOExtensionStream::findLocked(const CMIOExtensionClient* client) {
  auto found = std::find_if(clients_.begin(), clients_.end(),
                            [client](const StreamingClient& entry) { return entry.client.get() == client; });
  return found == clients_.end() ? nullptr : &*found;
}

CMIOExtensionClientList CMIOExtensionStream::streamingClients() const {
  std::lock_guard guard(lock_);
  return CMIOExtensionClientList(clientList_);
}

// Builds two new vectors and swaps them in, never editing the old ones: a sender or a caller of
// streamingClients may still be walking those without the lock.
void CMIOExtensionStream::publishClientsLocked() {
  auto clients = std::make_shared<CMIOExtensionClientList::Clients>();
  auto deliveries = std::make_shared<Deliveries>();
  clients->reserve(clients_.size());
  deliveries->reserve(clients_.size());
  for (const StreamingClient& entry : clients_) {
    clients->push_back(entry.client);
    deliveries->push_back(entry.callbacks);
  }
  clientList_ = std::move(clients);
  deliveries_ = std::move(deliveries);
}

void CMIOExtensionStream::complete(CMIOExtensionConsumeHandler handler, Ref<CMSampleBuffer> sampleBuffer,
                                   std::uint64_t sequenceNumber,
                                   CMIOExtensionStreamDiscontinuityFlags discontinuity, bool hasMore,
                                   Ref<NSError> error) {
  {
    // Counted before the post, so enqueueFromClient cannot read zero while a completion is on its
    // way. Callers must have released lock_ by now, as a std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard guard(lock_);
    ++postedCompletions_;
  }
  dispatch_async(frameworkQueue_, [self = Ref<CMIOExtensionStream>::retain(this),
                                   handler = std::move(handler), sampleBuffer = std::move(sampleBuffer),
                                   sequenceNumber, discontinuity, hasMore, error = std::move(error)] {
    handler(sampleBuffer, sequenceNumber, discontinuity, hasMore, error);
    // Counted down only after the handler returned, so a request answered inline by
    // enqueueFromClient does not overtake a handler still running.
    std::lock_guard guard(self->lock_);
    --self->postedCompletions_;
  });
}

void CMIOExtensionStream::consumeSampleBufferFromClient(CMIOExtensionClient* client,
                                                        CMIOExtensionConsumeHandler completionHandler) {
  std::unique_lock guard(lock_);
  StreamingClient* entry = direction_ == CMIOExtensionStreamDirectionSink ? findLocked(client) : nullptr;
  if (!entry) {
    guard.unlock();
    complete(std::move(completionHandler), nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
             streamError(CMIOExtensionErrorClientNotStreaming, "The client does not stream into this stream."));
    return;
  }
  std::optional<std::string> injected =
      platform_testing::takeFault("CMIOExtensionStream.consumeSampleBufferFromClient");
  // Without a fault, a request waits when nothing is queued. A client never has queued buffers and
  // waiting requests at once: buffers queue only while no request waits, and requests start to
  // wait only while no buffer is queued.
  if (!injected && (entry->queued.empty() || !entry->waitingRequests.empty())) {
    entry->waitingRequests.push_back(std::move(completionHandler));
    return;
  }
  QueuedBuffer next{};
  if (!entry->queued.empty()) {
    next = std::move(entry->queued.front());
    entry->queued.pop_front();
  }
  bool hasMore = !entry->queued.empty();
  guard.unlock();
  complete(std::move(completionHandler), std::move(next.sampleBuffer), next.sequenceNumber,
           next.discontinuity, hasMore, injected ? streamError(-1, *injected) : nullptr);
}

bool CMIOExtensionStream::enqueueFromClient(CMIOExtensionClient* client, Ref<CMSampleBuffer> sampleBuffer,
                                            CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                            Ref<NSError>* error) {
  std::unique_lock guard(lock_);
  StreamingClient* entry = direction_ == CMIOExtensionStreamDirectionSink ? findLocked(client) : nullptr;
  if (!entry) {
    report(error, CMIOExtensionErrorClientNotStreaming, "The client does not stream into this stream.");
    return false;
  }
  // With a capacity of 2, the third buffer fails if none was consumed. The check precedes the
  // numbering, so a refused buffer uses up no sequence number and the accepted ones run 0, 1, 2
  // without a gap.
  if (entry->queued.size() >= entry->capacity) {
    report(error, CMIOExtensionErrorQueueFull, "The stream's buffer queue is full.");
    return false;
  }
  std::uint64_t sequenceNumber = entry->nextSequenceNumber++;
  if (entry->waitingRequests.empty()) {
    entry->queued.push_back(QueuedBuffer{std::move(sampleBuffer), sequenceNumber, discontinuity});
    return true;
  }
  // The oldest request takes the buffer. As it was waiting, the queue is empty, which is why both
  // paths below pass false for more buffers.
  CMIOExtensionConsumeHandler waiting = std::move(entry->waitingRequests.front());
  entry->waitingRequests.pop_front();
  // The request waited on a framework thread, the enqueuer's: its handler runs here, one
  // hop sooner, unless completions posted before it have yet to run.
  bool inline_ = postedCompletions_ == 0;
  // The handler may ask for the next buffer at once, which takes lock_ again, so it must run
  // unlocked.
  guard.unlock();
  if (!inline_) {
    complete(std::move(waiting), std::move(sampleBuffer), sequenceNumber, discontinuity, false, nullptr);
    return true;
  }
  waiting(std::move(sampleBuffer), sequenceNumber, discontinuity, false, nullptr);
  return true;
}

std::shared_ptr<const CMIOExtensionStream::Deliveries> CMIOExtensionStream::beginPosting() {
  std::lock_guard guard(lock_);
  if (deliveries_->empty()) return nullptr;
  ++postingSenders_;
  return deliveries_;
}

void CMIOExtensionStream::finishPosting() {
  std::lock_guard guard(lock_);
  // A stop waits for zero, so only the last sender to finish has to wake it; notify_all reaches
  // several stops waiting together.
  if (--postingSenders_ == 0) postingFinished_.notify_all();
}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBuffer* sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           std::uint64_t hostTimeInNanoseconds) {
  if (!sampleBuffer || direction_ != CMIOExtensionStreamDirectionSource) return;
  if (platform_testing::takeFault("CMIOExtensionStream.sendSampleBuffer")) return;
  // The count taken here must be given back by finishPosting; a return added inside the loop would
  // leave stopForClient waiting forever.
  std::shared_ptr<const Deliveries> deliveries = beginPosting();
  if (!deliveries) return;
  for (const SharedCallbacks& session : *deliveries) {
    if (!session->callbacks.sampleBufferReceived) continue;
    // The block holds its own reference, as the caller's pointer is only sure to last for this
    // call.
    callClient(session, [buffer = Ref<CMSampleBuffer>::retain(sampleBuffer), discontinuity,
                         hostTimeInNanoseconds](const CMIOStreamClientCallbacks& callbacks) {
      callbacks.sampleBufferReceived(buffer, discontinuity, hostTimeInNanoseconds);
    });
  }
  finishPosting();
}

void CMIOExtensionStream::notifyScheduledOutputChanged(CMIOExtensionScheduledOutput* scheduledOutput) {
  if (!scheduledOutput || direction_ != CMIOExtensionStreamDirectionSink) return;
  std::uint64_t sequenceNumber = scheduledOutput->sequenceNumber();
  std::uint64_t hostTime = scheduledOutput->hostTimeInNanoseconds();
  std::shared_ptr<const Deliveries> deliveries = beginPosting();
  if (!deliveries) return;
  for (const SharedCallbacks& session : *deliveries) {
    if (!session->callbacks.scheduledOutputChanged) continue;
    callClient(session, [sequenceNumber, hostTime](const CMIOStreamClientCallbacks& callbacks) {
      callbacks.scheduledOutputChanged(sequenceNumber, hostTime);
    });
  }
  finishPosting();
}

bool CMIOExtensionStream::startForClient(CMIOExtensionClient* client, CMIOStreamClientCallbacks callbacks,
                                         std::size_t sinkQueueCapacity, Ref<NSError>* error) {
  Ref<CMIOExtensionStreamSource> streamSource = source();
  if (!streamSource) {
    report(error, CMIOExtensionErrorSourceGone, "The stream is no longer available.");
    return false;
  }
  if (!streamSource->authorizedToStartStreamForClient(client)) {
    report(error, CMIOExtensionErrorNotAuthorized, "The client is not authorized to start this stream.");
    return false;
  }
  {
    // Registered before the source hears of the start, so the source finds the client
    // among the streaming clients as soon as it looks.
    std::lock_guard guard(lock_);
    if (findLocked(client)) {
      report(error, CMIOExtensionErrorAlreadyStreaming, "The client already streams.");
      return false;
    }
    // A capacity of 0 is raised to 1, since with 0 the test in enqueueFromClient would refuse
    // every buffer. Numbering starts at 0 again on each start.
    clients_.push_back(
        StreamingClient{Ref<CMIOExtensionClient>::retain(client),
                        std::make_shared<CMIOStreamClientSession>(std::move(callbacks)),
                        std::max<std::size_t>(sinkQueueCapacity, 1),
                        0,
                        {},
                        {}});
    publishClientsLocked();
  }
  if (streamSource->startStream(error)) return true;
  SharedCallbacks session;
  {
    // Undoes the registration. A sender may have picked up the session while startStream ran, so
    // this waits as stopForClient does before the gate is shut.
    std::unique_lock guard(lock_);
    session = removeLocked(client);
    postingFinished_.wait(guard, [this] { return postingSenders_ == 0; });
  }
  // Null when a stop on another thread removed the client first.
  if (session) session->gate.shut();
  return false;
}

// Senders that took the deliveries before may still be posting to the client, and what
// they posted may still wait on its queue: the caller shuts the session's gate once they
// are done.
CMIOExtensionStream::SharedCallbacks CMIOExtensionStream::removeLocked(const CMIOExtensionClient* client) {
  auto found =
      std::find_if(clients_.begin(), clients_.end(),
                   [client](const StreamingClient& entry) { return entry.client.get() == client; });
  if (found == clients_.end()) return nullptr;
  SharedCallbacks session = std::move(found->callbacks);
  clients_.erase(found);
  publishClientsLocked();
  return session;
}

bool CMIOExtensionStream::stopForClient(CMIOExtensionClient* client, Ref<NSError>* error) {
  std::deque<CMIOExtensionConsumeHandler> abandoned;
  SharedCallbacks session;
  {
    std::unique_lock guard(lock_);
    StreamingClient* entry = findLocked(client);
    if (!entry) {
      report(error, CMIOExtensionErrorClientNotStreaming, "The client does not stream.");
      return false;
    }
    // Moved out before removeLocked destroys the entry; buffers still queued are dropped with it.
    abandoned = std::move(entry->waitingRequests);
    session = removeLocked(client);
    // Posting is brief, and after it nothing more goes to this client.
    postingFinished_.wait(guard, [this] { return postingSenders_ == 0; });
  }
  // What was posted before and still waits on the client's queue does nothing.
  session->gate.shut();
  // Failed outside the lock, because complete takes it. The handlers run on the framework queue,
  // perhaps after this call returned.
  for (CMIOExtensionConsumeHandler& handler : abandoned) {
    complete(std::move(handler), nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
             streamError(CMIOExtensionErrorClientNotStreaming, "The client stopped streaming."));
  }
  Ref<CMIOExtensionStreamSource> streamSource = source();
  // With the source gone there is nobody to tell, so the stop counts as done.
  return !streamSource || streamSource->stopStream(error);
}
