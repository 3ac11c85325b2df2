// What only the socket transport has: consumers that do not keep up, peers of another
// user, and peers that must prove which process they are.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CoreMediaIO/CMIOFixture.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "CoreMediaIO/Service/CMIOSocketService.h"
#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "CoreMediaIO/Wire/CMIOPeerTrust.h"
#include "CoreMediaIO/Wire/CMIORemoteSampleBuffer.h"
#include "testing/SystemCallCounts.h"
#include "CoreMediaIO/CMIOService.h"
#include "support/CaseName.h"
#include "support/ChildProcess.h"
#include "testing/FaultInjection.h"

namespace {

using namespace cmio_fixture;

class CMIOSocketServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { cmio_testing::resetService(); }

  // A peer that speaks to the service's socket directly, past its welcome; nothing when
  // either fails.
  static CMIOFileDescriptor welcomedRawPeer() {
    CMIOFileDescriptor peer =
        cmio_socket::connectTo(CMIOService::shared().outlet<CMIOSocketService>()->socketPath().string());
    cmio_socket::Record welcome;
    if (!peer || cmio_socket::receive(peer.get(), welcome, true) != cmio_socket::Outcome::done)
      return {};
    return peer;
  }

  Ref<ProviderSource> provider = startFixture();
  FixtureClients clients{Transport::socket};
};

TEST_F(CMIOSocketServiceTest, AConsumerThatDoesNotReadLosesItsOldestFramesAndHoldsUpNobody) {
  CMIOFileDescriptor stuck = welcomedRawPeer();
  ASSERT_TRUE(stuck);
  cmio_wire::Call start;
  start.callID = 1;
  start.operation = cmio_wire::Operation::startStream;
  start.objectID = kOutputID;
  start.wantsSampleBuffers = true;
  ASSERT_EQ(cmio_socket::send(stuck.get(), cmio_wire::encode(start), -1, true),
            cmio_socket::Outcome::done);
  // Its reply, read while the service has sent it nothing else yet.
  cmio_socket::Record reply;
  ASSERT_EQ(cmio_socket::receive(stuck.get(), reply, true), cmio_socket::Outcome::done);

  // Shared with the handler: frames still on their way may reach it after the test.
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::int64_t last = -1;
  };
  auto seen = std::make_shared<Seen>();
  Ref<CMIOClientConnection> good = clients.connect();
  ASSERT_TRUE(good->startStream(
      kOutputID,
      {dispatch_queue_create("good", DISPATCH_QUEUE_SERIAL),
       [seen](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
         auto* index = dynamic_cast<NSNumber*>(CMGetAttachment(buffer.get(), "index"));
         std::lock_guard guard(seen->lock);
         seen->last = index ? index->longLongValue() : -1;
         seen->changed.notify_all();
       },
       nullptr},
      nullptr));

  constexpr int kFrames = 200;
  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  for (int i = 0; i < kFrames; ++i) {
    CMSetAttachment(buffer.get(), "index", NSNumber::numberWithLongLong(i).get());
    provider->deviceSource->outputStream->sendSampleBuffer(buffer.get(), 0, i);
  }
  {
    std::unique_lock guard(seen->lock);
    EXPECT_TRUE(seen->changed.wait_for(guard, test_support::kGenerousDeadline, [&] {
      return seen->last == kFrames - 1;
    })) << "the newest frame reaches the consumer that keeps up";
  }
  // The stuck consumer holds what it was sent and one more waits; the rest were dropped,
  // once the service has taken in every frame (the newest can reach the good consumer
  // first, as frames carry the buffer's attachment as it is when they are written).
  const CMIOSocketService::Counters& counters = CMIOService::shared().outlet<CMIOSocketService>()->counters();
  const std::uint64_t dropped = kFrames - CMIOSocketService::kMaxDeliveriesInFlight -
                                CMIOSocketService::kMaxPendingDeliveries;
  auto deadline = std::chrono::steady_clock::now() + test_support::kGenerousDeadline;
  while (counters.droppedDeliveries.load() < dropped &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(counters.droppedDeliveries.load(), dropped);
}

TEST_F(CMIOSocketServiceTest, AFrameThatFindsTheSocketFullGoesOnceThereIsRoom) {
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
  };
  auto seen = std::make_shared<Seen>();
  Ref<CMIOClientConnection> consumer = clients.connect();
  ASSERT_TRUE(consumer->startStream(
      kOutputID,
      {dispatch_queue_create("consumer", DISPATCH_QUEUE_SERIAL),
       [seen](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
         std::lock_guard guard(seen->lock);
         ++seen->frames;
         seen->changed.notify_all();
       },
       nullptr},
      nullptr));
  // Sent from this thread, not the consumer's peer thread, which sleeps until it is told to
  // wait for room: the consumer sends nothing that would wake it.
  platform_testing::failNextCall("cmio_socket::send");
  provider->deviceSource->outputStream->sendSampleBuffer(makeSampleBuffer().get(), 0, 1);
  std::unique_lock guard(seen->lock);
  EXPECT_TRUE(seen->changed.wait_for(guard, test_support::kGenerousDeadline,
                                     [&] { return seen->frames == 1; }));
  platform_testing::clearFaults();
}

// The host's buffers come in while its peer thread is still busy with an earlier one, so
// that the thread is behind: the frames still reach every consumer, in order, the first
// few written by that thread and the others' by a worker.
TEST_F(CMIOSocketServiceTest, FramesFromABusyHostReachEveryConsumerInOrder) {
  constexpr std::size_t kConsumers = CMIOSocketService::kConsumersWrittenByABusyHost + 2;
  constexpr std::int64_t kFrames = 3;
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint64_t>> frames{kConsumers};
  };
  auto seen = std::make_shared<Seen>();
  std::vector<Ref<CMIOClientConnection>> consumers;
  for (std::size_t i = 0; i < kConsumers; ++i) {
    consumers.push_back(clients.connect());
    ASSERT_TRUE(consumers.back()->startStream(
        kOutputID,
        {dispatch_queue_create("consumer", DISPATCH_QUEUE_SERIAL),
         [seen, i](Ref<CMSampleBuffer>, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t frame) {
           std::lock_guard guard(seen->lock);
           seen->frames[i].push_back(frame);
           seen->changed.notify_all();
         },
         nullptr},
        nullptr));
  }
  Ref<CMIOClientConnection> host = clients.connect("host");
  ASSERT_TRUE(host->startStream(kInputID, {dispatch_queue_create("host", DISPATCH_QUEUE_SERIAL), nullptr, nullptr},
                                nullptr, kFrames));

  // Relays as the camera does, on a queue of its own; the completion comes on the host's
  // peer thread, which runs the relay itself. Once it has sent the first frame, the relay
  // waits until the host has sent the others.
  dispatch_queue_t relayQueue = dispatch_queue_create("relay", DISPATCH_QUEUE_SERIAL);
  std::promise<void> restSent;
  std::shared_future<void> others = restSent.get_future().share();
  Ref<CMIOExtensionStream> input = provider->deviceSource->inputStream;
  Ref<CMIOExtensionStream> output = provider->deviceSource->outputStream;
  std::function<void()> consumeNext = [&] {
    CMIOExtensionClientList feeders = input->streamingClients();
    ASSERT_EQ(feeders.size(), 1u);
    input->consumeSampleBufferFromClient(
        feeders.front().get(),
        [&](Ref<CMSampleBuffer> buffer, std::uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
            Ref<NSError>) {
          if (!buffer) return;
          dispatch_async(relayQueue, [&, buffer, others] {
            auto* index = dynamic_cast<NSNumber*>(CMGetAttachment(buffer.get(), "index"));
            std::int64_t frame = index ? index->longLongValue() : -1;
            output->sendSampleBuffer(buffer.get(), 0, static_cast<std::uint64_t>(frame));
            if (frame == 0) others.wait_for(test_support::kGenerousDeadline);
            if (frame + 1 < kFrames) consumeNext();
          });
        });
  };
  dispatch_sync(relayQueue, [&] { consumeNext(); });

  std::vector<Ref<CMSampleBuffer>> buffers;
  auto send = [&](std::int64_t frame) {
    buffers.push_back(makeSampleBuffer());
    CMSetAttachment(buffers.back().get(), "index", NSNumber::numberWithLongLong(frame).get());
    return host->enqueueSampleBuffer(kInputID, buffers.back().get(), 0, nullptr);
  };
  const CMIOSocketService::Counters& counters =
      CMIOService::shared().outlet<CMIOSocketService>()->counters();
  ASSERT_TRUE(send(0));
  {
    std::unique_lock guard(seen->lock);
    for (std::size_t i = 0; i < kConsumers; ++i) {
      EXPECT_TRUE(seen->changed.wait_for(guard, test_support::kGenerousDeadline,
                                         [&] { return !seen->frames[i].empty(); }))
          << "consumer " << i;
    }
  }
  EXPECT_EQ(counters.deliveriesLeftForAWorker.load(), 0u) << "a thread that keeps up writes all";
  for (std::int64_t frame = 1; frame < kFrames; ++frame) ASSERT_TRUE(send(frame));
  restSent.set_value();

  const std::vector<std::uint64_t> everyFrame{0, 1, 2};
  std::unique_lock guard(seen->lock);
  for (std::size_t i = 0; i < kConsumers; ++i) {
    EXPECT_TRUE(seen->changed.wait_for(guard, test_support::kGenerousDeadline,
                                       [&] { return seen->frames[i].size() >= everyFrame.size(); }))
        << "consumer " << i;
    EXPECT_EQ(seen->frames[i], everyFrame) << "consumer " << i;
  }
  EXPECT_GT(counters.deliveriesLeftForAWorker.load(), 0u);
}

TEST_F(CMIOSocketServiceTest, APeerThatCallsWithoutReadingTheRepliesIsDropped) {
  CMIOFileDescriptor flooder = welcomedRawPeer();
  ASSERT_TRUE(flooder);
  cmio_wire::Call listing;
  listing.operation = cmio_wire::Operation::devices;
  std::vector<std::byte> record = cmio_wire::encode(listing);
  // Far more replies than the socket and the peer's queue hold together.
  constexpr int kCalls = 20'000;
  int sent = 0;
  while (sent < kCalls &&
         cmio_socket::send(flooder.get(), record, -1, true) == cmio_socket::Outcome::done) {
    ++sent;
  }
  // What was written before the service gave up, then the end.
  cmio_socket::Record reply;
  cmio_socket::Outcome outcome;
  do {
    outcome = cmio_socket::receive(flooder.get(), reply, true);
  } while (outcome == cmio_socket::Outcome::done);
  EXPECT_EQ(outcome, cmio_socket::Outcome::closed);
  EXPECT_EQ(CMIOService::shared().outlet<CMIOSocketService>()->counters().floodingPeers.load(), 1u);
  EXPECT_TRUE(clients.connect()) << "others are still served";
}

// How many records of `size` bytes a socket of this kind takes before a writer would block.
std::uint32_t recordsASocketHolds(std::size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  CMIOFileDescriptor writer(pair[0]), reader(pair[1]);
  std::vector<std::byte> record(size);
  std::uint32_t held = 0;
  while (cmio_socket::send(writer.get(), record, -1, false) == cmio_socket::Outcome::done) ++held;
  return held;
}

// More replies than the socket holds, fewer than make a flood: those that wait for room go
// out behind the ones written at once, in the order of the calls, each once.
TEST_F(CMIOSocketServiceTest, RepliesThatWaitForRoomComeInOrderOnceThePeerReads) {
  CMIOFileDescriptor caller = welcomedRawPeer();
  ASSERT_TRUE(caller);
  cmio_socket::Record record;
  auto call = [&](std::uint32_t callID) {
    cmio_wire::Call listing;
    listing.callID = callID;
    listing.operation = cmio_wire::Operation::devices;
    return cmio_socket::send(caller.get(), cmio_wire::encode(listing), -1, true);
  };
  auto expectReply = [&](std::uint32_t callID) {
    ASSERT_EQ(cmio_socket::receive(caller.get(), record, true), cmio_socket::Outcome::done);
    std::optional<cmio_wire::Message> message =
        cmio_wire::decode(record.bytes, record.fileDescriptors.size());
    auto* reply = message ? std::get_if<cmio_wire::Reply>(&*message) : nullptr;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->callID, callID);
    EXPECT_EQ(reply->devices.size(), 1u);
  };
  ASSERT_EQ(call(1), cmio_socket::Outcome::done);
  expectReply(1);
  const std::size_t replySize = record.bytes.size();
  const std::uint32_t held = recordsASocketHolds(replySize);
  const std::uint32_t calls = held + CMIOSocketService::kMaxQueuedMessages / 2;
  for (std::uint32_t callID = 2; callID <= calls; ++callID)
    ASSERT_EQ(call(callID), cmio_socket::Outcome::done);
  // Once the service has taken in every call, it has answered all but perhaps the last:
  // the socket is full and the rest wait in its backlog until this peer reads.
  auto waitingToBeRead = [&](unsigned long request) {
    int bytes = -1;
    return ioctl(caller.get(), request, &bytes) == 0 ? bytes : -1;
  };
  auto deadline = std::chrono::steady_clock::now() + test_support::kGenerousDeadline;
  while ((waitingToBeRead(SIOCOUTQ) != 0 || waitingToBeRead(SIOCINQ) < int(held * replySize)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(waitingToBeRead(SIOCOUTQ), 0) << "the service took in every call";
  ASSERT_GE(waitingToBeRead(SIOCINQ), int(held * replySize)) << "its replies fill the socket";
  for (std::uint32_t callID = 2; callID <= calls; ++callID) expectReply(callID);
  EXPECT_EQ(CMIOService::shared().outlet<CMIOSocketService>()->counters().floodingPeers.load(), 0u);
}

// A peer that enqueues into the input, having started what this case says; whether the
// service takes the buffer.
struct EnqueueCase {
  const char* name;
  std::vector<std::string> started;
  bool taken;
};

class EnqueueAuthorizationTest : public CMIOSocketServiceTest,
                                 public testing::WithParamInterface<EnqueueCase> {};

// A buffer that may not go in is refused before its memory is mapped: a peer that may not
// feed pins nothing in the service, however much it sends.
TEST_P(EnqueueAuthorizationTest, MapsABufferOnlyForAPeerStreamingIntoTheInput) {
  CMIOFileDescriptor peer = welcomedRawPeer();
  ASSERT_TRUE(peer);
  cmio_socket::Record record;
  std::uint32_t callID = 1;
  auto next = [&]() -> std::optional<cmio_wire::Message> {
    if (cmio_socket::receive(peer.get(), record, true) != cmio_socket::Outcome::done) return {};
    return cmio_wire::decode(record.bytes, 0);
  };
  auto call = [&](cmio_wire::Call request) {
    request.callID = callID++;
    return cmio_socket::send(peer.get(), cmio_wire::encode(request), -1, true);
  };
  for (const std::string& streamID : GetParam().started) {
    cmio_wire::Call start;
    start.operation = cmio_wire::Operation::startStream;
    start.objectID = streamID;
    start.sinkQueueCapacity = 8;
    ASSERT_EQ(call(start), cmio_socket::Outcome::done);
    std::optional<cmio_wire::Message> started = next();
    auto* reply = started ? std::get_if<cmio_wire::Reply>(&*started) : nullptr;
    ASSERT_TRUE(reply && reply->succeeded);
  }

  Ref<CMSampleBuffer> buffer = makeSampleBuffer();
  cmio_wire::Enqueue enqueue{kInputID, 7, *cmio_remote::describe(buffer.get()), 0};
  const std::uint64_t mappedBefore = platform_testing::systemCallCounts().mmap;
  ASSERT_EQ(cmio_socket::send(peer.get(), cmio_wire::encode(enqueue),
                              cmio_remote::pixelsFileDescriptor(buffer.get()), true),
            cmio_socket::Outcome::done);
  // Taken in order: once this is answered, the buffer was taken or refused.
  cmio_wire::Call listing;
  listing.operation = cmio_wire::Operation::devices;
  ASSERT_EQ(call(listing), cmio_socket::Outcome::done);
  std::optional<cmio_wire::Message> first = next();
  ASSERT_TRUE(first);
  auto* release = std::get_if<cmio_wire::Release>(&*first);
  if (GetParam().taken) {
    EXPECT_TRUE(std::holds_alternative<cmio_wire::Reply>(*first)) << "the input holds the buffer";
  } else {
    ASSERT_TRUE(release) << "refused at once";
    EXPECT_EQ(release->token, 7u);
    ASSERT_TRUE(release->refusal);
    EXPECT_EQ(release->refusal->code, CMIOExtensionErrorClientNotStreaming);
  }
  EXPECT_EQ(platform_testing::systemCallCounts().mmap - mappedBefore, GetParam().taken ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, EnqueueAuthorizationTest,
                         testing::Values(EnqueueCase{"StartedNothing", {}, false},
                                         EnqueueCase{"StartedTheOutput", {kOutputID}, false},
                                         EnqueueCase{"StartedTheInput", {kInputID}, true}),
                         caseName);

TEST_F(CMIOSocketServiceTest, AMessageThatDoesNotDecodeIsCountedAndEndsItsSender) {
  CMIOFileDescriptor sender = welcomedRawPeer();
  ASSERT_TRUE(sender);
  cmio_socket::Record record;
  std::vector<std::byte> garbage(12, std::byte{0x5a});
  ASSERT_EQ(cmio_socket::send(sender.get(), garbage, -1, true), cmio_socket::Outcome::done);
  EXPECT_EQ(cmio_socket::receive(sender.get(), record, true), cmio_socket::Outcome::closed);
  EXPECT_EQ(CMIOService::shared().outlet<CMIOSocketService>()->counters().rejectedMessages.load(), 1u);
}

// Who sends a listing call on a welcomed connection of this process's.
struct SenderCase {
  const char* name;
  // Sends `call` on `socket` from some process; false when it could not.
  bool (*send)(int socket, const std::vector<std::byte>& call);
  bool answered;
};

bool sendFromAChild(int socket, const std::vector<std::byte>& call) {
  pid_t child = fork();
  if (child == 0)
    _exit(cmio_socket::send(socket, call, -1, true) == cmio_socket::Outcome::done ? 0 : 1);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MessageSenderTest : public CMIOSocketServiceTest,
                          public testing::WithParamInterface<SenderCase> {};

TEST_P(MessageSenderTest, OnlyTheAdmittedProcessIsAnswered) {
  CMIOFileDescriptor peer = welcomedRawPeer();
  ASSERT_TRUE(peer);
  cmio_wire::Call listing;
  listing.operation = cmio_wire::Operation::devices;
  ASSERT_TRUE(GetParam().send(peer.get(), cmio_wire::encode(listing)));
  cmio_socket::Record record;
  cmio_socket::Outcome outcome = cmio_socket::receive(peer.get(), record, true);
  const CMIOSocketService::Counters& counters =
      CMIOService::shared().outlet<CMIOSocketService>()->counters();
  if (GetParam().answered) {
    EXPECT_EQ(outcome, cmio_socket::Outcome::done);
    EXPECT_EQ(counters.rejectedMessages.load(), 0u);
  } else {
    EXPECT_EQ(outcome, cmio_socket::Outcome::closed) << "the connection is dropped";
    EXPECT_EQ(counters.rejectedMessages.load(), 1u);
  }
  EXPECT_TRUE(clients.connect()) << "others are still served";
}

INSTANTIATE_TEST_SUITE_P(
    Senders, MessageSenderTest,
    testing::Values(SenderCase{"the_admitted_process",
                               [](int socket, const std::vector<std::byte>& call) {
                                 return cmio_socket::send(socket, call, -1, true) ==
                                        cmio_socket::Outcome::done;
                               },
                               true},
                    SenderCase{"a_child_that_kept_the_socket", sendFromAChild, false}),
    caseName);

TEST_F(CMIOSocketServiceTest, AServiceThatEndsTakesItsSocketAway) {
  std::filesystem::path socket = CMIOService::shared().outlet<CMIOSocketService>()->socketPath();
  ASSERT_TRUE(std::filesystem::exists(socket));
  cmio_testing::resetService();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(CMIOClientConnection::connectToService(socket, nullptr));
}

TEST_F(CMIOSocketServiceTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // A child that becomes nobody makes a socket pair and sends us one end: the kernel
  // then says that end's peer is nobody's.
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
  CMIOFileDescriptor ours(channel[0]), theirs(channel[1]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pair[2];
    if (setgid(65534) != 0 || setuid(65534) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
      _exit(1);
    }
    std::byte nothing[1]{};
    _exit(cmio_socket::send(theirs.get(), nothing, pair[0], true) == cmio_socket::Outcome::done
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  cmio_socket::Record record;
  ASSERT_EQ(cmio_socket::receive(ours.get(), record, true), cmio_socket::Outcome::done);
  ASSERT_EQ(record.fileDescriptors.size(), 1u);

  std::string reason;
  EXPECT_FALSE(cmio_trust::admitClient(record.fileDescriptors[0].get(), &reason));
  EXPECT_EQ(reason, "the peer belongs to another user");
  EXPECT_FALSE(cmio_trust::trustService(record.fileDescriptors[0].get()));
}

TEST_F(CMIOSocketServiceTest, APeerOfThisUserIsKnownByItsProcess) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  CMIOFileDescriptor one(pair[0]), other(pair[1]);
  std::string reason;
  std::optional<cmio_trust::Peer> peer = cmio_trust::admitClient(one.get(), &reason);
  ASSERT_TRUE(peer) << reason;
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(peer->uid, geteuid());
  EXPECT_TRUE(peer->pidfd);
  CMIOClientIdentity identity = cmio_trust::identityOf(*peer);
  ASSERT_TRUE(identity.proveSigningID) << "the signature is checked only when asked for";
  EXPECT_FALSE(identity.proveSigningID()) << "this test program is not signed";
  EXPECT_TRUE(cmio_trust::trustService(one.get()));
}

// Where the kernel cannot name the connecting process, the service opens a pidfd from its
// pid and challenges the peer; a fault stands in for such a kernel.
class PeerProofTest : public CMIOSocketServiceTest {
 protected:
  void TearDown() override {
    platform_testing::clearFaults();
    CMIOSocketServiceTest::TearDown();
  }

  // A raw connection of this process's, and the challenge it got first.
  std::pair<CMIOFileDescriptor, cmio_wire::Challenge> connectChallenged() {
    platform_testing::failNextCall("cmio_trust.kernelPidfd");
    CMIOFileDescriptor socket =
        cmio_socket::connectTo(CMIOService::shared().outlet<CMIOSocketService>()->socketPath().string());
    cmio_socket::Record record;
    EXPECT_EQ(cmio_socket::receive(socket.get(), record, true), cmio_socket::Outcome::done);
    std::optional<cmio_wire::Message> message = cmio_wire::decode(record.bytes, 0);
    auto* challenge = message ? std::get_if<cmio_wire::Challenge>(&*message) : nullptr;
    EXPECT_TRUE(challenge) << "the first message is a challenge";
    return {std::move(socket), challenge ? *challenge : cmio_wire::Challenge{}};
  }
};

TEST_F(PeerProofTest, APeerThatAnswersItsChallengeIsWelcomed) {
  auto [socket, challenge] = connectChallenged();
  ASSERT_EQ(cmio_socket::send(socket.get(), cmio_wire::encode(cmio_wire::Proof{challenge.nonce}),
                              -1, true),
            cmio_socket::Outcome::done);
  cmio_socket::Record record;
  ASSERT_EQ(cmio_socket::receive(socket.get(), record, true), cmio_socket::Outcome::done);
  std::optional<cmio_wire::Message> message = cmio_wire::decode(record.bytes, 0);
  ASSERT_TRUE(message && std::holds_alternative<cmio_wire::Welcome>(*message));
  EXPECT_FALSE(std::get<cmio_wire::Welcome>(*message).refusal);
}

TEST_F(PeerProofTest, AClientConnectionAnswersForItself) {
  platform_testing::failNextCall("cmio_trust.kernelPidfd");
  Ref<NSError> error;
  Ref<CMIOClientConnection> connection = CMIOClientConnection::connectToService(
      CMIOService::shared().outlet<CMIOSocketService>()->socketPath(), &error);
  ASSERT_TRUE(connection) << (error ? error->localizedDescription() : "");
  EXPECT_FALSE(connection->devices().empty());
  EXPECT_FALSE(platform_testing::takeFault("cmio_trust.kernelPidfd"))
      << "the service asked the kernel, and was told nothing";
}

struct WrongAnswer {
  const char* name;
  // Answers `challenge` on `socket`, wrongly.
  void (*answer)(int socket, const cmio_wire::Challenge& challenge);
};

void sendProof(int socket, cmio_wire::Nonce nonce) {
  cmio_socket::send(socket, cmio_wire::encode(cmio_wire::Proof{nonce}), -1, true);
}

class WrongAnswerTest : public PeerProofTest, public testing::WithParamInterface<WrongAnswer> {};

TEST_P(WrongAnswerTest, EndsThePeerAndOthersAreStillServed) {
  auto [socket, challenge] = connectChallenged();
  GetParam().answer(socket.get(), challenge);
  cmio_socket::Record record;
  cmio_socket::Outcome outcome;
  do {
    outcome = cmio_socket::receive(socket.get(), record, true);
    std::optional<cmio_wire::Message> message =
        outcome == cmio_socket::Outcome::done ? cmio_wire::decode(record.bytes, 0) : std::nullopt;
    EXPECT_FALSE(message && std::holds_alternative<cmio_wire::Welcome>(*message))
        << "no welcome for a peer that did not prove itself";
  } while (outcome == cmio_socket::Outcome::done);
  EXPECT_EQ(outcome, cmio_socket::Outcome::closed);
  EXPECT_EQ(CMIOService::shared().outlet<CMIOSocketService>()->counters().refusedPeers.load(), 1u);
  EXPECT_TRUE(clients.connect());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WrongAnswerTest,
    testing::Values(WrongAnswer{"another_nonce",
                                [](int socket, const cmio_wire::Challenge& challenge) {
                                  cmio_wire::Nonce other = challenge.nonce;
                                  other[0] ^= 1;
                                  sendProof(socket, other);
                                }},
                    // The socket is shared with a child, as by a peer that exits and leaves the
                    // socket to a child while another program takes its pid.
                    WrongAnswer{"sent_by_another_process",
                                [](int socket, const cmio_wire::Challenge& challenge) {
                                  std::vector<std::byte> proof =
                                      cmio_wire::encode(cmio_wire::Proof{challenge.nonce});
                                  pid_t child = fork();
                                  if (child == 0) {
                                    _exit(cmio_socket::send(socket, proof, -1, true) ==
                                                  cmio_socket::Outcome::done
                                              ? 0
                                              : 1);
                                  }
                                  int status = 0;
                                  waitpid(child, &status, 0);
                                  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                                }},
                    WrongAnswer{"another_message",
                                [](int socket, const cmio_wire::Challenge&) {
                                  cmio_wire::Call listing;
                                  listing.operation = cmio_wire::Operation::devices;
                                  cmio_socket::send(socket, cmio_wire::encode(listing), -1, true);
                                }},
                    WrongAnswer{"none_before_the_deadline",
                                [](int, const cmio_wire::Challenge&) {}}),
    caseName);

// Where the service's socket may live: only a real directory of this user's that nobody
// else may enter, for XDG_RUNTIME_DIR and for the CoreMediaIO directory inside it.
struct DirectoryCase {
  const char* name;
  // Spoils the runtime directory (`runtime`) or what stands at `runtime`/CoreMediaIO;
  // returns the XDG_RUNTIME_DIR to use.
  std::filesystem::path (*spoil)(const std::filesystem::path& runtime);
  const char* refusal;  // the end of the reason; nullptr where the directory is fine
};

// Each test sets XDG_RUNTIME_DIR, and puts it back as it was.
class RuntimeDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    if (previous) previous_ = previous;
  }
  void TearDown() override {
    if (previous_) {
      setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // A private directory that is to be the runtime directory, not yet named as such.
  std::filesystem::path makeRuntime() {
    std::filesystem::path runtime = scratch.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return runtime;
  }

  test_support::PrivateRuntimeDir scratch;
  std::optional<std::string> previous_;
};

class ServiceDirectoryTest : public RuntimeDirectoryTest,
                             public testing::WithParamInterface<DirectoryCase> {};

TEST_P(ServiceDirectoryTest, IsUsedOnlyWhenPrivate) {
  std::filesystem::path runtime = makeRuntime();
  setenv("XDG_RUNTIME_DIR", GetParam().spoil(runtime).c_str(), 1);
  std::string reason;
  std::optional<std::filesystem::path> directory = cmio_trust::serviceDirectory(true, &reason);
  if (!GetParam().refusal) {
    ASSERT_TRUE(directory) << reason;
    EXPECT_EQ(*directory, runtime / "CoreMediaIO");
    EXPECT_EQ(std::filesystem::status(*directory).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    return;
  }
  EXPECT_FALSE(directory);
  EXPECT_TRUE(reason.ends_with(GetParam().refusal)) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ServiceDirectoryTest,
    testing::Values(
        DirectoryCase{"private", [](const std::filesystem::path& runtime) { return runtime; },
                      nullptr},
        DirectoryCase{"runtime_open_to_others",
                      [](const std::filesystem::path& runtime) {
                        std::filesystem::permissions(runtime, std::filesystem::perms::others_exec,
                                                     std::filesystem::perm_options::add);
                        return runtime;
                      },
                      " is open to other users"},
        DirectoryCase{"runtime_missing",
                      [](const std::filesystem::path& runtime) { return runtime / "gone"; },
                      ": No such file or directory"},
        DirectoryCase{"runtime_a_symlink",
                      [](const std::filesystem::path& runtime) {
                        std::filesystem::path link = runtime.parent_path() / "link";
                        std::filesystem::create_directory_symlink(runtime, link);
                        return link;
                      },
                      " is not a directory"},
        DirectoryCase{"inner_open_to_others",
                      [](const std::filesystem::path& runtime) {
                        std::filesystem::create_directory(runtime / "CoreMediaIO");
                        std::filesystem::permissions(runtime / "CoreMediaIO",
                                                     std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::group_exec);
                        return runtime;
                      },
                      " is open to other users"},
        DirectoryCase{"inner_a_symlink",
                      [](const std::filesystem::path& runtime) {
                        std::filesystem::create_directory(runtime.parent_path() / "elsewhere");
                        std::filesystem::create_directory_symlink(
                            runtime.parent_path() / "elsewhere", runtime / "CoreMediaIO");
                        return runtime;
                      },
                      " is not a directory"},
        DirectoryCase{"inner_a_file",
                      [](const std::filesystem::path& runtime) {
                        std::ofstream(runtime / "CoreMediaIO") << "";
                        return runtime;
                      },
                      " is not a directory"}),
    caseName);

// Without a usable XDG_RUNTIME_DIR the service has a folder of its own user's in /tmp.
TEST_F(RuntimeDirectoryTest, WithoutOneOrWithARelativeOneTheFolderIsInTmp) {
  const std::string fallback = "/tmp/CoreMediaIO-" + std::to_string(geteuid());
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/runtime"}) {
    if (runtime) {
      setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    // Not made here: whether it is there already or not, it is the one named.
    std::string reason;
    std::optional<std::filesystem::path> directory = cmio_trust::serviceDirectory(false, &reason);
    if (directory) {
      EXPECT_EQ(*directory, fallback);
    } else {
      EXPECT_TRUE(reason.starts_with(fallback)) << reason;
    }
  }
}

// What another user may have left at the name in /tmp before the service came.
struct SquatCase {
  const char* name;
  void (*squat)(const std::filesystem::path& name);
  const char* why;
};

// Without XDG_RUNTIME_DIR, with $TMPDIR and $HOME of the test's own.
class SquattedTemporaryDirectoryTest : public RuntimeDirectoryTest,
                                       public testing::WithParamInterface<SquatCase> {
 protected:
  void SetUp() override {
    RuntimeDirectoryTest::SetUp();
    for (const char* name : {"TMPDIR", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directory(scratch.path() / "tmp");
    std::filesystem::create_directory(scratch.path() / "home");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", (scratch.path() / "tmp").c_str(), 1);
    setenv("HOME", (scratch.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    RuntimeDirectoryTest::TearDown();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The name in /tmp is anyone's to take first: the service then serves from a place of the
// user's own, says where and why, and its clients look there too.
TEST_P(SquattedTemporaryDirectoryTest, TheUsersOwnPlaceServesInstead) {
  const std::filesystem::path taken =
      scratch.path() / "tmp" / ("CoreMediaIO-" + std::to_string(geteuid()));
  const std::filesystem::path own = scratch.path() / "home" / ".CoreMediaIO";
  GetParam().squat(taken);
  std::string reason;
  std::string notice;
  std::optional<std::filesystem::path> served = cmio_trust::serviceDirectory(true, &reason, &notice);
  ASSERT_TRUE(served) << reason;
  EXPECT_EQ(*served, own);
  EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(notice, taken.string() + GetParam().why + ": using " + own.string() + " instead");
  EXPECT_EQ(cmio_trust::serviceDirectory(false, &reason), own) << "clients look where it serves";
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedTemporaryDirectoryTest,
    testing::Values(
        SquatCase{"OpenToOthers",
                  [](const std::filesystem::path& name) {
                    std::filesystem::create_directory(name);
                    std::filesystem::permissions(name, std::filesystem::perms::all);
                  },
                  " is open to other users"},
        SquatCase{"ASymlink",
                  [](const std::filesystem::path& name) {
                    std::filesystem::create_directory_symlink(name.parent_path(), name);
                  },
                  " is not a directory"},
        SquatCase{"AFile", [](const std::filesystem::path& name) { std::ofstream(name) << ""; },
                  " is not a directory"},
        SquatCase{"OfAnotherUser",
                  [](const std::filesystem::path& name) {
                    std::filesystem::create_directory(name);
                    std::filesystem::permissions(name, std::filesystem::perms::owner_all);
                    // Only root can give it away; as another user this case is like the
                    // first.
                    if (geteuid() == 0) {
                      EXPECT_EQ(chown(name.c_str(), 65534, 65534), 0);
                    } else {
                      std::filesystem::permissions(name, std::filesystem::perms::all);
                    }
                  },
                  geteuid() == 0 ? " belongs to another user" : " is open to other users"}),
    caseName);

TEST_F(RuntimeDirectoryTest, OneOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  std::filesystem::path runtime = makeRuntime();
  ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string reason;
  EXPECT_FALSE(cmio_trust::serviceDirectory(false, &reason));
  EXPECT_TRUE(reason.ends_with(" belongs to another user")) << reason;
}

// A socket's path holds at most 107 characters, since the kernel's address has room for
// 108 with the terminating NUL.
struct PathLengthCase {
  const char* name;
  std::size_t length;
  bool fits;
};

class SocketPathLengthTest : public testing::TestWithParam<PathLengthCase> {
 protected:
  // A path of exactly `length` characters inside the scratch directory.
  std::filesystem::path pathOfLength(std::size_t length) {
    std::string directory = scratch.path().string() + "/";
    if (directory.size() + 1 > length) return {};
    return directory + std::string(length - directory.size(), 'p');
  }

  test_support::PrivateRuntimeDir scratch;
};

TEST_P(SocketPathLengthTest, IsServedAndReachedOnlyWhenItFits) {
  std::filesystem::path path = pathOfLength(GetParam().length);
  if (path.empty()) GTEST_SKIP() << "the temporary directory's path is too long";
  std::string failure;
  std::unique_ptr<CMIOSocketService> service = CMIOSocketService::listen(path, &failure);
  if (GetParam().fits) {
    ASSERT_TRUE(service) << failure;
    EXPECT_TRUE(cmio_socket::connectTo(path.string()));
    return;
  }
  EXPECT_FALSE(service);
  EXPECT_TRUE(failure.ends_with(": the path is too long for a socket")) << failure;

  // Bound by hand, without the NUL, as the kernel allows: a client still refuses the path
  // rather than write past the address.
  CMIOFileDescriptor listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_EQ(path.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_FALSE(cmio_socket::connectTo(path.string()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SocketPathLengthTest,
                         testing::Values(PathLengthCase{"longest_that_fits", 107, true},
                                         PathLengthCase{"one_too_long", 108, false}),
                         caseName);

}  // namespace
