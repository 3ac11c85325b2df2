/*
 * Exercises both directions of a camera extension's streams: buffers a host enqueues on the input
 * stream come out through consume requests, and buffers sent on the output stream arrive in
 * consumers' callbacks. The tests play the extension through the provider's device source and play
 * the clients through connections, in process or over a socket. A client has to start a stream
 * before it can be looked up as a streaming client and consumed from. Deliveries are asynchronous
 * in most cases, so the tests settle the clients under virtual time before they read what the
 * callbacks recorded. Service state outlives a single connection, so both fixtures reset it after
 * each test.
 */
#include <gtest/gtest.h>

#include <optional>

#include "CMIOFixture.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "dispatch/VirtualTime.h"
#include "support/CaseName.h"
#include "support/MediaSamples.h"

namespace {

using namespace cmio_fixture;

// What one consume request completed with.
struct Completion {
  // Null when the request failed. This is a strong reference, so a recorded completion keeps its
  // buffer in use until the completions are cleared, which the queue-full and pool tests depend
  // on.
  Ref<CMSampleBuffer> sampleBuffer;
  std::uint64_t sequenceNumber = 0;
  CMIOExtensionStreamDiscontinuityFlags discontinuity = 0;
  bool hasMore = false;
  Ref<NSError> error;
};

// Each case runs over both transports: the host and consumers are clients in process or
// over the socket, the test plays the extension in process.
template <class Case>
class StreamingTest : public ::testing::TestWithParam<Case> {
 protected:
  // GoogleTest calls this before the fixture is destroyed, so the reset happens while the clients,
  // the provider and the virtual time still exist.
  void TearDown() override { cmio_testing::resetService(); }

  // The buffer callback is null because a host only feeds the input stream. The scheduled-output
  // callback captures the fixture, so it must not run after the fixture is gone.
  CMIOStreamClientCallbacks hostCallbacks() {
    return {hostQueue, nullptr, [this](std::uint64_t sequence, std::uint64_t hostTime) {
              scheduledOutputs.emplace_back(sequence, hostTime);
            }};
  }

  // Issues a request for `client` and counts its completions.
  void consume(CMIOExtensionClient* client) {
    // The handler appends with no lock of its own, so it must not run while a test is reading the
    // completions.
    provider->deviceSource->inputStream->consumeSampleBufferFromClient(
        client, [this](Ref<CMSampleBuffer> buffer, std::uint64_t sequence, CMIOExtensionStreamDiscontinuityFlags flags,
                       bool hasMore, Ref<NSError> error) {
          completions.push_back(Completion{buffer, sequence, flags, hasMore, error});
        });
  }

  // Index 0 is the client that started first, an order EachClientHasItsOwnQueueAndSequence relies
  // on. at() throws if fewer clients are streaming, so call this after startStream and before the
  // client leaves.
  Ref<CMIOExtensionClient> streamingClient(std::size_t index) {
    return provider->deviceSource->inputStream->streamingClients().at(index);
  }

  // Members are built in this order and destroyed in reverse, so virtual time is in place before
  // the provider, the clients and the queue are made, and goes away after them.
  dispatch_testing::VirtualTime time;
  Ref<ProviderSource> provider = startFixture();
  // Each Case type needs a transport member. The this-> is required because the base class depends
  // on Case, so a plain GetParam() would not be found there.
  FixtureClients clients{this->GetParam().transport};
  dispatch_queue_t hostQueue = dispatch_queue_create("host", DISPATCH_QUEUE_SERIAL);
  std::vector<Completion> completions;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> scheduledOutputs;
};

using CMIOStreamingTest = StreamingTest<TransportCase>;
INSTANTIATE_TEST_SUITE_P(Transports, CMIOStreamingTest, kTransports, caseName);

TEST_P(CMIOStreamingTest, ConsumeCompletesAtOnceWithAQueuedBuffer) {
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr));
  Ref<CMSampleBuffer> first = makeSampleBuffer();
  Ref<CMSampleBuffer> second = makeSampleBuffer();
  // The first buffer carries a flag and the second does not, so the flag seen on the first
  // completion must have travelled with its own buffer.
  ASSERT_TRUE(host->enqueueSampleBuffer(kInputID, first.get(), CMIOExtensionStreamDiscontinuityFlagTime, nullptr));
  ASSERT_TRUE(host->enqueueSampleBuffer(kInputID, second.get(), CMIOExtensionStreamDiscontinuityFlagNone, nullptr));
  clients.settle(time);  // across the socket an enqueue waits for nothing; here both are in

  consume(streamingClient(0).get());
  EXPECT_TRUE(completions.empty()) << "completions arrive on a framework thread, not inline";
  clients.settle(time);
  // Issued only after the first request has completed, so completions[0] and completions[1] are in
  // a known order.
  consume(streamingClient(0).get());
  clients.settle(time);

  ASSERT_EQ(completions.size(), 2u);
  EXPECT_TRUE(sharePixels(completions[0].sampleBuffer.get(), first.get()));
  EXPECT_EQ(completions[0].discontinuity, CMIOExtensionStreamDiscontinuityFlagTime);
  // Two buffers were queued: taking the first leaves one behind, so hasMore is true, and taking
  // the second leaves none, so it is false below.
  EXPECT_TRUE(completions[0].hasMore);
  EXPECT_FALSE(completions[0].error);
  EXPECT_TRUE(sharePixels(completions[1].sampleBuffer.get(), second.get()));
  // Only the step is checked, not the starting number: if the first buffer got n, the second must
  // get n + 1.
  EXPECT_EQ(completions[1].sequenceNumber, completions[0].sequenceNumber + 1);
  EXPECT_FALSE(completions[1].hasMore);
}

TEST_P(CMIOStreamingTest, ConsumeWaitsForTheClientsNextBuffer) {
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr));
  // Nothing is enqueued yet, so this request has to stay pending.
  consume(streamingClient(0).get());
  // A whole virtual second without a buffer must produce neither a timeout error nor an empty
  // completion.
  time.advance(NSEC_PER_SEC);
  EXPECT_TRUE(completions.empty());
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  ASSERT_TRUE(host->enqueueSampleBuffer(kInputID, buffer.get(), CMIOExtensionStreamDiscontinuityFlagNone, nullptr));
  clients.settle(time);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(sharePixels(completions[0].sampleBuffer.get(), buffer.get()));
  // Gives a stray second completion of the same request time to show up before the count is
  // checked again.
  time.advance(NSEC_PER_SEC);
  EXPECT_EQ(completions.size(), 1u) << "exactly one completion per request";
}

struct AbandonCase {
  const char* name;
  // True leaves by dropping the whole connection, false by stopping just the input stream.
  bool disconnect;
  Transport transport;
};

using CMIOAbandonTest = StreamingTest<AbandonCase>;

TEST_P(CMIOAbandonTest, WaitingRequestFailsWhenTheClientLeaves) {
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr));
  // Must come before the client leaves, while it is still listed as streaming. No buffer is ever
  // enqueued, so only the departure can complete the request.
  consume(streamingClient(0).get());
  if (GetParam().disconnect) {
    host->disconnect();
  } else {
    host->stopStream(kInputID, nullptr);
  }
  clients.settle(time);
  ASSERT_EQ(completions.size(), 1u);
  // Both ways of leaving must look the same to the extension: one completion, no buffer, and the
  // not-streaming error.
  EXPECT_FALSE(completions[0].sampleBuffer);
  ASSERT_TRUE(completions[0].error);
  EXPECT_EQ(completions[0].error->code(), CMIOExtensionErrorClientNotStreaming);
}

INSTANTIATE_TEST_SUITE_P(Ways, CMIOAbandonTest,
                         ::testing::Values(AbandonCase{"stop_in_process", false, Transport::inProcess},
                                           AbandonCase{"disconnect_in_process", true, Transport::inProcess},
                                           AbandonCase{"stop_over_socket", false, Transport::socket},
                                           AbandonCase{"disconnect_over_socket", true, Transport::socket}),
                         caseName);

TEST_P(CMIOStreamingTest, ConsumeFromAClientThatDoesNotStreamFails) {
  // This client never connected or started a stream, so no buffer could ever arrive for it and a
  // request left waiting would hang forever.
  auto stranger = make<CMIOExtensionClient>(make<NSUUID>(), 1, std::nullopt);
  consume(stranger.get());
  clients.settle(time);
  ASSERT_EQ(completions.size(), 1u);
  // Any error will do here; the test does not pin down its code.
  EXPECT_TRUE(completions[0].error);
}

TEST_P(CMIOStreamingTest, EnqueueFailsWhenTheQueueIsFullOrTheClientDoesNotStream) {
  Ref<CMIOClientConnection> host = clients.connect("host");
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  Ref<NSError> error;
  // The stream has not been started yet, and this is refused at once over both transports.
  EXPECT_FALSE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorClientNotStreaming);

  // The last argument limits the queue to two buffers, so the third enqueue below is the first to
  // be refused. Queuing the same buffer object twice still takes two places.
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr, 2));
  EXPECT_TRUE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, nullptr));
  EXPECT_TRUE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, nullptr));
  // Cleared so that the check below cannot pass on the error left by the earlier refusal.
  error = nullptr;
  EXPECT_FALSE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorQueueFull);
  EXPECT_FALSE(host->enqueueSampleBuffer(kOutputID, buffer.get(), 0, nullptr)) << "output streams take no input";

  // In process, taking one of the two queued buffers frees its place at once, so the final enqueue
  // fits without any release.
  consume(streamingClient(0).get());
  clients.settle(time);
  if (GetParam().transport == Transport::socket) {
    // Across processes the client counts a buffer until the service releases it: it
    // cannot see the service's queue without a message for every buffer.
    EXPECT_FALSE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, nullptr))
        << "the consumed buffer is not released yet";
    // The recorded completion was still holding the consumed buffer, so the client counted 2 of 2.
    // Dropping it and settling lets the release travel back, the count falls to 1 of 2, and the
    // next enqueue fits.
    completions.clear();
    clients.settle(time);
  }
  EXPECT_TRUE(host->enqueueSampleBuffer(kInputID, buffer.get(), 0, nullptr)) << "room again after a consume";
}

// What only the service can refuse: a buffer for a stream that takes none. In process the
// call says so; across the socket it waits for nothing, and the refusal comes back with
// the buffer's release. Either way nothing holds the buffer afterwards.
TEST_P(CMIOStreamingTest, ABufferOnlyTheServiceRefusesComesBackWithItsRefusal) {
  Ref<CMIOClientConnection> consumer = clients.connect("consumer");
  // Without this start the enqueue would be refused at once over either transport, as the previous
  // test shows, and the service's own refusal would never be reached.
  ASSERT_TRUE(consumer->startStream(
      kOutputID,
      {hostQueue, [](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {},
       nullptr},
      nullptr));
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  // Observes the buffer without keeping it alive, so the last check can tell whether anybody still
  // holds it.
  WeakRef<CMSampleBuffer> lent(buffer.get());
  Ref<NSError> error;
  bool accepted = consumer->enqueueSampleBuffer(kOutputID, buffer.get(), 0, &error);
  // Drops the test's own reference; from here on only the client or the service could keep the
  // buffer alive.
  buffer = nullptr;
  clients.settle(time);

  // Read after settling, because over the socket the refusal arrives together with the buffer's
  // release.
  CMIOClientConnection::LateRefusals late = consumer->lateEnqueueRefusals();
  if (GetParam().transport == Transport::inProcess) {
    EXPECT_FALSE(accepted);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), CMIOExtensionErrorClientNotStreaming);
    // The call has already reported this refusal, so it must not be counted a second time as a
    // late one.
    EXPECT_EQ(late.count, 0u);
  } else {
    EXPECT_TRUE(accepted) << "across the socket an enqueue waits for nothing";
    EXPECT_EQ(late.count, 1u);
    ASSERT_TRUE(late.last);
    EXPECT_EQ(late.last->code(), CMIOExtensionErrorClientNotStreaming);
  }
  EXPECT_FALSE(lent.get()) << "the refused buffer is let go of";
}

TEST_P(CMIOStreamingTest, EachClientHasItsOwnQueueAndSequence) {
  Ref<CMIOClientConnection> first = clients.connect("first");
  Ref<CMIOClientConnection> second = clients.connect("second");
  ASSERT_TRUE(first->startStream(kInputID, hostCallbacks(), nullptr));
  ASSERT_TRUE(second->startStream(kInputID, hostCallbacks(), nullptr));
  Ref<CMSampleBuffer> a = makeSampleBuffer();
  Ref<CMSampleBuffer> b = makeSampleBuffer();
  first->enqueueSampleBuffer(kInputID, a.get(), 0, nullptr);
  second->enqueueSampleBuffer(kInputID, b.get(), 0, nullptr);
  clients.settle(time);
  // Consumed in the reverse of the order they were enqueued: a queue shared by both clients would
  // hand out the first client's buffer here.
  consume(streamingClient(1).get());
  consume(streamingClient(0).get());
  clients.settle(time);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_TRUE(sharePixels(completions[0].sampleBuffer.get(), b.get()));
  EXPECT_TRUE(sharePixels(completions[1].sampleBuffer.get(), a.get()));
  // Each is its own client's first buffer, so the numbers match; one counter shared by the clients
  // would have made them differ.
  EXPECT_EQ(completions[0].sequenceNumber, completions[1].sequenceNumber);
}

TEST_P(CMIOStreamingTest, ScheduledOutputsReachTheClientsStreamingIntoTheInput) {
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr));
  auto output = make<CMIOExtensionScheduledOutput>(7, 123456789);
  provider->deviceSource->inputStream->notifyScheduledOutputChanged(output.get());
  // The same notice on the output stream must not reach the host, which streams only into the
  // input. A leak would make two entries instead of one.
  provider->deviceSource->outputStream->notifyScheduledOutputChanged(output.get());
  clients.settle(time);
  ASSERT_EQ(scheduledOutputs.size(), 1u);
  EXPECT_EQ(scheduledOutputs[0], std::make_pair(std::uint64_t{7}, std::uint64_t{123456789}));
}

TEST_P(CMIOStreamingTest, SentBufferReachesEveryConsumerAsTheSameObject) {
  struct Received {
    Ref<CMSampleBuffer> buffer;
    CMIOExtensionStreamDiscontinuityFlags flags;
    std::uint64_t hostTime;
  };
  // The callbacks keep references to these two vectors, so they sit in a fixed array that never
  // moves its elements and is declared before the consumers.
  std::vector<Received> received[2];
  std::vector<Ref<CMIOClientConnection>> consumers;
  for (auto& inbox : received) {
    consumers.push_back(clients.connect("consumer"));
    ASSERT_TRUE(consumers.back()->startStream(
        kOutputID,
        {dispatch_queue_create("consumer", DISPATCH_QUEUE_SERIAL),
         [&inbox](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags flags, std::uint64_t hostTime) {
           inbox.push_back({buffer, flags, hostTime});
         },
         nullptr},
        nullptr));
  }
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), CMIOExtensionStreamDiscontinuityFlagUnknown, 42);
  // Sent on the input stream, so no consumer may see it: each inbox must hold just the one buffer
  // with host time 42, not 43.
  provider->deviceSource->inputStream->sendSampleBuffer(buffer.get(), 0, 43);
  clients.settle(time);
  for (auto& inbox : received) {
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(sharePixels(inbox[0].buffer.get(), buffer.get())) << "the same pixels, never a copy";
    EXPECT_EQ(inbox[0].flags, CMIOExtensionStreamDiscontinuityFlagUnknown);
    EXPECT_EQ(inbox[0].hostTime, 42u);
  }
  // Only the first consumer stops. The next send must leave its inbox at one buffer while the
  // second inbox grows to two.
  consumers[0]->stopStream(kOutputID, nullptr);
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 44);
  clients.settle(time);
  EXPECT_EQ(received[0].size(), 1u);
  EXPECT_EQ(received[1].size(), 2u);
}

// The service's own transports give no queue: their callbacks run where the stream sends.
class CMIOStreamingWithoutAQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { cmio_testing::resetService(); }

  // Callbacks with no queue that note each received buffer's host time.
  static CMIOStreamClientCallbacks noteHostTimes(std::vector<std::uint64_t>& hostTimes) {
    // The vector is captured by reference, so it has to outlive the stream that uses these
    // callbacks.
    return {nullptr,
            [&hostTimes](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t hostTime) {
              hostTimes.push_back(hostTime);
            },
            nullptr};
  }

  dispatch_testing::VirtualTime time;
  Ref<ProviderSource> provider = startFixture();
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
};

TEST_F(CMIOStreamingWithoutAQueueTest, CallbacksRunOnTheSendingThreadUntilTheStop) {
  std::vector<std::uint64_t> received;
  std::vector<std::uint64_t> scheduled;
  Ref<CMIOClientConnection> consumer = connectClient();
  ASSERT_TRUE(consumer->startStream(kOutputID, noteHostTimes(received), nullptr));
  Ref<CMIOClientConnection> host = connectClient();
  ASSERT_TRUE(host->startStream(
      kInputID, {nullptr, nullptr, [&](std::uint64_t sequence, std::uint64_t) { scheduled.push_back(sequence); }},
      nullptr));
  auto output = make<CMIOExtensionScheduledOutput>(7, 0);
  // Nothing settles or advances time between these calls and the checks, so the callbacks must
  // have run inside the calls themselves.
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 1);
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 2);
  provider->deviceSource->inputStream->notifyScheduledOutputChanged(output.get());
  EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 2})) << "in sending order, before the sends returned";
  EXPECT_EQ(scheduled, std::vector<std::uint64_t>{7});
  ASSERT_TRUE(consumer->stopStream(kOutputID, nullptr));
  ASSERT_TRUE(host->stopStream(kInputID, nullptr));
  // Both streams have stopped, so neither this buffer nor the notice after it may be recorded.
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 3);
  provider->deviceSource->inputStream->notifyScheduledOutputChanged(output.get());
  // Runs whatever may have been queued, so that a late delivery would show up in the counts below.
  time.runUntilIdle();
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(scheduled.size(), 1u);
}

TEST_F(CMIOStreamingWithoutAQueueTest, AcrossTheSocketTheCallbacksGetAQueueOfTheirOwn) {
  // This fixture has no clients member, so the socket clients live only as long as the test body.
  FixtureClients clients(Transport::socket);
  std::vector<std::uint64_t> received;
  Ref<CMIOClientConnection> consumer = clients.connect("consumer");
  ASSERT_TRUE(consumer->startStream(kOutputID, noteHostTimes(received), nullptr));
  for (std::uint64_t hostTime : {1, 2, 3})
    provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, hostTime);
  // Needed here, unlike in process: the buffers cross the socket and a queue before the callbacks
  // run, yet must still come out in sending order.
  clients.settle(time);
  EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 2, 3}));
  // The local clients are destroyed when the body ends, before TearDown runs, so the service has
  // to be reset here already. TearDown then resets it a second time.
  consumer->disconnect();
  cmio_testing::resetService();  // while the socket's directory is still there
}

}  // namespace

namespace {

using namespace cmio_fixture;

// Across the socket a client tells one session of a stream from the next only by the order
// of what arrives.
TEST_P(CMIOStreamingTest, AFrameSentBeforeAStopNeverReachesTheNextSession) {
  std::vector<std::uint64_t> sessions[2];
  // Every call makes a new queue and writes to its own inbox, so a frame that turns up in the
  // wrong session can be told apart.
  auto recordInto = [](std::vector<std::uint64_t>& inbox) {
    return CMIOStreamClientCallbacks{
        dispatch_queue_create("consumer", DISPATCH_QUEUE_SERIAL),
        [&inbox](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t hostTime) {
          inbox.push_back(hostTime);
        },
        nullptr};
  };
  Ref<CMIOClientConnection> consumer = clients.connect("consumer");
  ASSERT_TRUE(consumer->startStream(kOutputID, recordInto(sessions[0]), nullptr));
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  // Deliberately not settled before the stop and the restart, so over the socket this frame may
  // still be on its way when the second session begins.
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 1);
  ASSERT_TRUE(consumer->stopStream(kOutputID, nullptr));
  ASSERT_TRUE(consumer->startStream(kOutputID, recordInto(sessions[1]), nullptr));
  // Lets a late frame 1 arrive before frame 2 is sent. If it slipped into the new session, that
  // inbox would read 1, 2 instead of just 2.
  clients.settle(time);
  provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, 2);
  clients.settle(time);
  // The first session's inbox is not checked: whether frame 1 got there before the stop is left
  // open.
  EXPECT_EQ(sessions[1], std::vector<std::uint64_t>{2}) << "only what was sent while it ran";
}

TEST_P(CMIOStreamingTest, AScheduledOutputBeforeAStopNeverReachesTheNextSession) {
  std::vector<std::uint64_t> sessions[2];
  auto recordInto = [](std::vector<std::uint64_t>& inbox) {
    return CMIOStreamClientCallbacks{
        dispatch_queue_create("host", DISPATCH_QUEUE_SERIAL), nullptr,
        [&inbox](std::uint64_t sequenceNumber, std::uint64_t) { inbox.push_back(sequenceNumber); }};
  };
  auto publish = [&](std::uint64_t sequenceNumber) {
    auto output = make<CMIOExtensionScheduledOutput>(sequenceNumber, 0);
    provider->deviceSource->inputStream->notifyScheduledOutputChanged(output.get());
  };
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, recordInto(sessions[0]), nullptr));
  // As with the frame above, the stop and the restart follow without settling, so this notice can
  // still be under way when the second session starts.
  publish(1);
  ASSERT_TRUE(host->stopStream(kInputID, nullptr));
  ASSERT_TRUE(host->startStream(kInputID, recordInto(sessions[1]), nullptr));
  clients.settle(time);
  publish(2);
  clients.settle(time);
  EXPECT_EQ(sessions[1], std::vector<std::uint64_t>{2}) << "only what was published while it ran";
}

TEST_P(CMIOStreamingTest, APooledBufferGoesBackOnlyOnceEveryHolderLetGoOfIt) {
  Ref<CVPixelBufferPool> pool = makePixelBufferPool(16, 16, 1);
  std::vector<Ref<CMSampleBuffer>> inbox;
  Ref<CMIOClientConnection> consumer = clients.connect("consumer");
  ASSERT_TRUE(consumer->startStream(
      kOutputID,
      {dispatch_queue_create("consumer", DISPATCH_QUEUE_SERIAL),
       [&inbox](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
         inbox.push_back(buffer);
       },
       nullptr},
      nullptr));
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, hostCallbacks(), nullptr));
  {
    // The leading :: picks the global function that wraps a given image buffer. The block ends the
    // test's own references to the sample and its pixels, leaving only the stream's side holding
    // them.
    Ref<CMSampleBuffer> sample = ::makeSampleBuffer(makePixelBuffer(pool.get()).get());
    ASSERT_TRUE(host->enqueueSampleBuffer(kInputID, sample.get(), 0, nullptr));
  }
  consume(streamingClient(0).get());
  clients.settle(time);
  ASSERT_EQ(completions.size(), 1u);
  // Passes the consumed buffer straight on to the output, so the same pixels are now held by the
  // recorded completion and, once delivered, by the consumer's inbox.
  provider->deviceSource->outputStream->sendSampleBuffer(completions[0].sampleBuffer.get(), 0, 1);
  clients.settle(time);
  ASSERT_EQ(inbox.size(), 1u);

  // Lets go on the extension's side first, which leaves the consumer as the only holder.
  completions.clear();
  clients.settle(time);
  EXPECT_EQ(pool->idleBufferCount(), 0u) << "the consumer still holds it";
  // Retains just the pixel buffer, so it survives the sample buffer that the next line releases.
  Ref<CVPixelBuffer> kept = Ref<CVPixelBuffer>::retain(CMSampleBufferGetImageBuffer(inbox[0].get()));
  inbox.clear();
  clients.settle(time);
  EXPECT_EQ(pool->idleBufferCount(), 0u) << "the consumer still holds its pixels";
  // The last reference goes here. Settling afterwards gives the release time to travel back, over
  // the socket too, before the pool is checked.
  kept = nullptr;
  clients.settle(time);
  EXPECT_EQ(pool->idleBufferCount(), 1u) << "back in the pool once nobody holds it";
}

}  // namespace
