#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "CMIOFixture.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "support/ChildProcess.h"

namespace {

using namespace cmio_fixture;
using namespace std::chrono_literals;

// Consumes from the input stream in a loop, always from a streaming client, and checks
// that every request completes exactly once.
class ConsumeLoop {
 public:
  explicit ConsumeLoop(Ref<CMIOExtensionStream> stream) : stream_(std::move(stream)) {}

  void start() {
    dispatch_async(queue_, [this] { issue(); });
  }
  // Stops issuing; resolves once every outstanding request has completed.
  std::future<void> finish() {
    dispatch_async(queue_, [this] {
      stopping_ = true;
      settleIfDrained();
    });
    return drained_.get_future();
  }
  // Resolves when the loop next receives a buffer.
  std::future<void> nextBuffer() {
    std::promise<void> waiter;
    std::future<void> received = waiter.get_future();
    dispatch_sync(queue_, [&] { bufferWaiter_ = std::move(waiter); });
    return received;
  }
  // Read after finish() resolved.
  std::uint64_t requests() const { return nextRequest_; }
  std::uint64_t completions() const { return completions_; }
  std::uint64_t buffers() const { return buffers_; }
  std::uint64_t doubled() const { return doubled_; }

 private:
  void issue() {
    if (stopping_) return;
    CMIOExtensionClientList clients = stream_->streamingClients();
    if (clients.empty()) {
      retryPending_ = true;
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 100 * NSEC_PER_USEC), queue_, [this] {
        retryPending_ = false;
        if (stopping_) {
          settleIfDrained();
        } else {
          issue();
        }
      });
      return;
    }
    std::uint64_t request = nextRequest_++;
    outstanding_.insert(request);
    stream_->consumeSampleBufferFromClient(
        clients[request % clients.size()].get(),
        [this, request](Ref<CMSampleBuffer> buffer, std::uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                        Ref<NSError>) {
          bool gotBuffer = static_cast<bool>(buffer);
          dispatch_async(queue_, [this, request, gotBuffer] { completed(request, gotBuffer); });
        });
  }

  void completed(std::uint64_t request, bool gotBuffer) {
    if (outstanding_.erase(request) != 1) ++doubled_;
    ++completions_;
    if (gotBuffer) {
      ++buffers_;
      if (bufferWaiter_) bufferWaiter_->set_value();
      bufferWaiter_.reset();
    }
    if (stopping_) {
      settleIfDrained();
      return;
    }
    issue();
  }

  // The loop may only go away once nothing it posted can still run.
  void settleIfDrained() {
    if (outstanding_.empty() && !retryPending_) drained_.set_value();
  }

  Ref<CMIOExtensionStream> stream_;
  dispatch_queue_t queue_ = dispatch_queue_create("test.consume-loop", DISPATCH_QUEUE_SERIAL);
  std::set<std::uint64_t> outstanding_;
  std::uint64_t nextRequest_ = 0;
  std::uint64_t completions_ = 0;
  std::uint64_t buffers_ = 0;
  std::uint64_t doubled_ = 0;
  bool stopping_ = false;
  bool retryPending_ = false;
  std::optional<std::promise<void>> bufferWaiter_;
  std::promise<void> drained_;
};

// Several clients connect, start, enqueue, stop and disconnect at once while the loop
// consumes: no request is lost or completed twice, and nothing leaks (asan checks). How many
// of their buffers the loop gets depends on scheduling; a last client that stays until its
// buffer arrives proves that the loop still consumes afterwards.
TEST(CMIOStressTest, ConcurrentClientsAgainstAConsumingLoop) {
  constexpr int kClients = 4;
  constexpr int kRounds = 25;
  constexpr int kBuffersPerRound = 20;
  Ref<ProviderSource> provider = startFixture();
  ConsumeLoop loop(provider->deviceSource->inputStream);
  loop.start();

  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Ref<CMSampleBuffer> buffer = makeSampleBuffer();
      for (int round = 0; round < kRounds; ++round) {
        Ref<CMIOClientConnection> client = connectClient("stress");
        CMIOStreamClientCallbacks callbacks{dispatch_queue_create("stress.client", DISPATCH_QUEUE_SERIAL), nullptr,
                                            nullptr};
        ASSERT_TRUE(client->startStream(kInputID, callbacks, nullptr, 4));
        for (int i = 0; i < kBuffersPerRound; ++i) {
          if (client->enqueueSampleBuffer(kInputID, buffer.get(), 0, nullptr)) {
            accepted.fetch_add(1);
          } else {
            std::this_thread::yield();
          }
        }
        // Half the rounds stop first; the others leave by disconnecting.
        if ((round + c) % 2 == 0) client->stopStream(kInputID, nullptr);
        client->disconnect();
      }
    });
  }
  for (auto& client : clients) client.join();

  std::future<void> received = loop.nextBuffer();
  Ref<CMIOClientConnection> last = connectClient("stress");
  CMIOStreamClientCallbacks callbacks{dispatch_queue_create("stress.last", DISPATCH_QUEUE_SERIAL),
                                      nullptr, nullptr};
  ASSERT_TRUE(last->startStream(kInputID, callbacks, nullptr, 4));
  ASSERT_TRUE(last->enqueueSampleBuffer(kInputID, makeSampleBuffer().get(), 0, nullptr));
  accepted.fetch_add(1);
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready)
      << "the loop never consumed the last buffer";
  last->disconnect();

  std::future<void> drained = loop.finish();
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready) << "a consume request never completed";
  EXPECT_EQ(loop.doubled(), 0u);
  EXPECT_EQ(loop.completions(), loop.requests());
  EXPECT_LE(loop.buffers(), accepted.load());
  EXPECT_EQ(provider->deviceSource->input->starts.load(), kClients * kRounds + 1);
  EXPECT_EQ(provider->deviceSource->input->stops.load(), kClients * kRounds + 1);
  EXPECT_TRUE(provider->deviceSource->inputStream->streamingClients().empty());
  cmio_testing::resetService();
}

// What one streaming session of a client saw, touched only on that client's queue but for
// `stopped`, which the client sets as soon as its stop returned, and `received`.
struct Session {
  std::uint64_t last = 0;
  std::atomic<int> received = 0;
  int outOfOrder = 0;
  int afterStop = 0;
  std::atomic<bool> stopped = false;
  // How long the consumer takes over each item.
  std::chrono::milliseconds takes{0};

  void deliver(std::uint64_t index) {
    if (stopped.load()) ++afterStop;
    if (index <= last) ++outOfOrder;
    last = index;
    received.fetch_add(1);
    std::this_thread::sleep_for(takes);
  }
};

// Deliveries of one kind: buffers sent on the output, or scheduled outputs on the input.
struct DeliveryCase {
  const char* name;
  Transport transport;
  std::string streamID;
  void (*deliver)(DeviceSource& device, CMSampleBuffer* buffer, std::uint64_t index);
  CMIOStreamClientCallbacks (*callbacks)(dispatch_queue_t queue, std::shared_ptr<Session> session);
};

class CMIODeliveryStressTest : public ::testing::TestWithParam<DeliveryCase> {};

// One thread delivers numbered items while clients start and stop over and over: each
// session gets its items in the order they went out, and nothing once its stop returned.
TEST_P(CMIODeliveryStressTest, EachClientGetsItsItemsInOrderAndNoneAfterItsStop) {
  constexpr int kClients = 4;
  constexpr int kRounds = 40;
  const DeliveryCase& delivery = GetParam();
  Ref<ProviderSource> provider = startFixture();
  FixtureClients fixtureClients(delivery.transport);
  std::atomic<bool> clientsDone{false};
  std::thread sender([&] {
    Ref<CMSampleBuffer> buffer = makeSampleBuffer();
    for (std::uint64_t index = 1; !clientsDone.load(); ++index) {
      delivery.deliver(*provider->deviceSource, buffer.get(), index);
    }
  });

  std::vector<std::vector<std::shared_ptr<Session>>> sessions(kClients);
  std::vector<dispatch_queue_t> queues;
  for (int c = 0; c < kClients; ++c)
    queues.push_back(dispatch_queue_create("stress.client", DISPATCH_QUEUE_SERIAL));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Ref<CMIOClientConnection> client = fixtureClients.connect("stress");
      ASSERT_TRUE(client);
      for (int round = 0; round < kRounds; ++round) {
        auto session = std::make_shared<Session>();
        sessions[c].push_back(session);
        ASSERT_TRUE(client->startStream(delivery.streamID, delivery.callbacks(queues[c], session),
                                        nullptr));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(client->stopStream(delivery.streamID, nullptr));
        session->stopped.store(true);
      }
      client->disconnect();
    });
  }
  for (auto& client : clients) client.join();
  clientsDone.store(true);
  sender.join();
  for (const dispatch_queue_t& queue : queues) dispatch_sync(queue, [] {});

  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(sessions[c].size(), static_cast<std::size_t>(kRounds));
    for (const auto& session : sessions[c]) {
      EXPECT_EQ(session->outOfOrder, 0) << "client " << c;
      EXPECT_EQ(session->afterStop, 0) << "client " << c;
    }
  }
  cmio_testing::resetService();
}

// A consumer that takes 50 ms over each item while items keep coming much faster: once its
// stop returned, none of its callbacks runs, however many were on their way to it.
TEST_P(CMIODeliveryStressTest, NothingReachesASlowConsumerOnceItsStopReturned) {
  const DeliveryCase& delivery = GetParam();
  Ref<ProviderSource> provider = startFixture();
  FixtureClients fixtureClients(delivery.transport);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    Ref<CMSampleBuffer> buffer = makeSampleBuffer();
    for (std::uint64_t index = 1; !done.load(); ++index) {
      delivery.deliver(*provider->deviceSource, buffer.get(), index);
      std::this_thread::sleep_for(2ms);
    }
  });
  dispatch_queue_t queue = dispatch_queue_create("slow.client", DISPATCH_QUEUE_SERIAL);
  auto session = std::make_shared<Session>();
  session->takes = 50ms;
  Ref<CMIOClientConnection> client = fixtureClients.connect("slow");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->startStream(delivery.streamID, delivery.callbacks(queue, session), nullptr));
  auto deadline = std::chrono::steady_clock::now() + test_support::kGenerousDeadline;
  while (session->received.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(session->received.load(), 3) << "the consumer gets items before it stops";
  ASSERT_TRUE(client->stopStream(delivery.streamID, nullptr));
  session->stopped.store(true);
  // Longer than the consumer would take over every item that could be on its way.
  std::this_thread::sleep_for(500ms);
  done.store(true);
  sender.join();
  dispatch_sync(queue, [] {});
  EXPECT_EQ(session->afterStop, 0);
  EXPECT_EQ(session->outOfOrder, 0);
  client->disconnect();
  cmio_testing::resetService();
}

// Over the socket, deliveries a consumer is slow to take are dropped, never reordered; scheduled
// outputs sent as fast as this would make a flood, which ends the peer.
void sendBuffer(DeviceSource& device, CMSampleBuffer* buffer, std::uint64_t index) {
  device.outputStream->sendSampleBuffer(buffer, 0, index);
}
CMIOStreamClientCallbacks receiveBuffers(dispatch_queue_t queue, std::shared_ptr<Session> session) {
  return CMIOStreamClientCallbacks{
      std::move(queue),
      [session](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags,
                std::uint64_t hostTime) { session->deliver(hostTime); },
      nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CMIODeliveryStressTest,
    ::testing::Values(DeliveryCase{"SentBuffers", Transport::inProcess, kOutputID, sendBuffer,
                                   receiveBuffers},
                      DeliveryCase{"SentBuffersOverTheSocket", Transport::socket, kOutputID,
                                   sendBuffer, receiveBuffers},
                      DeliveryCase{"ScheduledOutputs", Transport::inProcess, kInputID,
                                   [](DeviceSource& device, CMSampleBuffer*, std::uint64_t index) {
                                     auto output = make<CMIOExtensionScheduledOutput>(index, index);
                                     device.inputStream->notifyScheduledOutputChanged(output.get());
                                   },
                                   [](dispatch_queue_t queue, std::shared_ptr<Session> session) {
                                     return CMIOStreamClientCallbacks{
                                         std::move(queue), nullptr,
                                         [session](std::uint64_t sequence, std::uint64_t) {
                                           session->deliver(sequence);
                                         }};
                                   }}),
    [](const ::testing::TestParamInfo<DeliveryCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
