/*
 * Checks the loop that takes the host's buffers from the camera's sink stream and sends them to
 * the consumers of its output stream. One request is out at a time: a good result is sent on,
 * recorded with the same time as a scheduled output, and followed by the next request at once,
 * whereas a failed request, or finding no streaming client, leads to another look 50 ms later. It
 * ends once the input stops. Time is virtual, so the tests push, settle work or advance the clock,
 * then compare the relay state, received buffers and scheduled outputs.
 */
#include <gtest/gtest.h>

#include "VelmCameraDeviceSource.h"
#include "main/support/CameraHarness.h"
#include "testing/FaultInjection.h"

namespace {

using camera_testing::areTheSampleBuffers;
using camera_testing::CameraClient;
using camera_testing::CameraHarness;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;
using camera_testing::ReceivedBuffer;
using camera_testing::ScheduledOutput;

// The pause before the relay asks again after a failure or after finding no client; tests step to
// 1 ns before it and then onto it to pin both sides.
constexpr std::uint64_t kLookAgainNs = 50 * NSEC_PER_MSEC;

class RelayTest : public camera_testing::VirtualCameraTest {
 protected:
  // A test that fails early can leave faults armed, which must not reach the next one.
  ~RelayTest() override { platform_testing::clearFaults(); }

  // All samples wrap the one hostPixels, which is what relayedTo goes by, and the index becomes
  // the presentation time, as 7 becomes 7/30 s.
  Ref<CMSampleBuffer> hostBuffer(std::int64_t index) {
    return camera_testing::makeHostSampleBuffer(hostPixels.get(), index);
  }

  // What a consumer received from the host, leaving placeholder frames aside.
  std::vector<Ref<CMSampleBuffer>> relayedTo(const CameraClient& client) const {
    std::vector<Ref<CMSampleBuffer>> relayed;
    for (const ReceivedBuffer& received : client.received()) {
      if (camera_testing::isSamePixelBuffer(received.sampleBuffer->imageBuffer(), hostPixels.get()))
        relayed.push_back(received.sampleBuffer);
    }
    return relayed;
  }

  std::vector<std::uint64_t> sequenceNumbers(const CameraClient& client) const {
    std::vector<std::uint64_t> numbers;
    for (const ScheduledOutput& output : client.scheduledOutputs()) numbers.push_back(output.sequenceNumber);
    return numbers;
  }

  // The platform passing on a start or stop of the input, as when a client's start and
  // stop race: the start arrives when no client streams any more.
  void platformStartsInput() { EXPECT_TRUE(camera.deviceSource().sinkStream->startStream(nullptr)); }
  // Both calls go past the client bookkeeping of the framework, so the source is told that the
  // input runs while no client streams into it.
  void platformStopsInput() { EXPECT_TRUE(camera.deviceSource().sinkStream->stopStream(nullptr)); }

  Ref<CVPixelBuffer> hostPixels = camera_testing::makeHostPixelBuffer();
  std::unique_ptr<CameraClient> host = CameraHarness::connectHost();
  std::unique_ptr<CameraClient> consumer = CameraHarness::connectConsumer();
};

TEST_F(RelayTest, ABufferGoesOutUnchangedWithOneTimeForTheSendAndTheScheduledOutput) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.settle();
  // Moves the clock off the instant the streams started, so that a time taken then and not at the
  // relay would show.
  camera.advance(5 * NSEC_PER_MSEC);

  Ref<CMSampleBuffer> sample = hostBuffer(7);
  // Two flags combined, so that passing on only one of them, or a plain zero, fails the test.
  constexpr CMIOExtensionStreamDiscontinuityFlags kFlags =
      CMIOExtensionStreamDiscontinuityFlagTime | CMIOExtensionStreamDiscontinuityFlagSampleDropped;
  ASSERT_TRUE(host->push(sample.get(), kFlags));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  const std::uint64_t relayedAt = time.now();

  EXPECT_EQ(state.lastFedAtNs, relayedAt);
  EXPECT_TRUE(state.consuming) << "the next request goes out at once";
  std::vector<ReceivedBuffer> received;
  // The streaming consumer has also received a placeholder frame by now, so the pushed sample is
  // picked out by identity.
  for (const ReceivedBuffer& buffer : consumer->received()) {
    if (camera_testing::isSameSampleBuffer(buffer.sampleBuffer.get(), sample.get()))
      received.push_back(buffer);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].discontinuity, kFlags);
  EXPECT_EQ(received[0].hostTimeNs, relayedAt);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(received[0].sampleBuffer.get()), CMTimeMake(7, 30));

  std::vector<ScheduledOutput> outputs = host->scheduledOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].sequenceNumber, 0u);
  EXPECT_EQ(outputs[0].hostTimeNs, relayedAt);
}

TEST_F(RelayTest, WaitingBuffersAreRelayedInOrderWithoutDelay) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  const CMIOExtensionStreamDiscontinuityFlags flags[] = {
      CMIOExtensionStreamDiscontinuityFlagNone, CMIOExtensionStreamDiscontinuityFlagUnknown,
      CMIOExtensionStreamDiscontinuityFlagTime};
  std::vector<Ref<CMSampleBuffer>> pushed;
  for (std::int64_t i = 0; i < 3; ++i) {  // all waiting before the first request: more-buffers is set
    pushed.push_back(hostBuffer(i));
    ASSERT_TRUE(host->push(pushed.back().get(), flags[i]));
  }
  camera.settle();

  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers(pushed));
  std::vector<ReceivedBuffer> received = consumer->received();
  std::size_t next = 0;
  for (const ReceivedBuffer& buffer : received) {
    if (!camera_testing::isSamePixelBuffer(buffer.sampleBuffer->imageBuffer(), hostPixels.get()))
      continue;
    // next counts host buffers only, so a placeholder frame in between doesn't shift the
    // comparison with flags.
    EXPECT_EQ(buffer.discontinuity, flags[next++]);
    // The clock hasn't moved since the pushes, so equal times mean that no 50 ms pause came
    // between the three.
    EXPECT_EQ(buffer.hostTimeNs, time.now());
  }
  EXPECT_EQ(sequenceNumbers(*host), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(camera.relayState().lastFedAtNs, time.now());
}

TEST_F(RelayTest, AFailedResultSendsNothingAndTheNextRequestFollows50MsLater) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  Ref<CMSampleBuffer> first = hostBuffer(0);
  ASSERT_TRUE(host->push(first.get()));
  camera.settle();
  const std::uint64_t firstRelayAt = time.now();
  // Puts the failure well after the first relay, so that a failed result wrongly recorded as a
  // relay would change lastFedAtNs.
  camera.advance(200 * NSEC_PER_MSEC);

  // Stopping fails the waiting request; the host is back before its result is handled.
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  // The stream is running again when the failure is handled, so the pause must come from the
  // failure alone and not from a missing client.
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.lastFedAtNs, firstRelayAt);
  EXPECT_TRUE(state.sinkRunning);
  EXPECT_FALSE(state.consuming) << "no request right after the failed one";
  EXPECT_EQ(relayedTo(*consumer).size(), 1u);
  EXPECT_EQ(host->scheduledOutputCount(), 1u);
  camera.advance(kLookAgainNs - 1);
  EXPECT_FALSE(camera.relayState().consuming);
  camera.advance(1);
  EXPECT_TRUE(camera.relayState().consuming) << "the next request, 50 ms after the failure";

  Ref<CMSampleBuffer> second = hostBuffer(1);
  ASSERT_TRUE(host->push(second.get()));
  camera.settle();
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({first, second}));
  EXPECT_EQ(camera.relayState().lastFedAtNs, time.now());
}

// The platform failing every request at once: a failure, with or without a buffer, sends
// nothing, and the loop asks again only every 50 ms; good results go on at once.
TEST_F(RelayTest, RequestsThatFailAtOnceAreAskedAgainEvery50MsAndRelayingResumesAtOnce) {
  constexpr std::string_view kConsume = "CMIOExtensionStream.consumeSampleBufferFromClient";
  // More than the test can use up, so each request in the measured second fails; the rest are
  // counted afterwards to learn how many were made.
  constexpr std::size_t kArmed = 100;
  for (std::size_t i = 0; i < kArmed; ++i)
    platform_testing::failNextCall(kConsume, "the client is busy");
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  Ref<CMSampleBuffer> failed = hostBuffer(0);  // waiting when the first request fails
  ASSERT_TRUE(host->push(failed.get()));
  camera.settle();
  camera.advance(NSEC_PER_SEC);

  // Requests went out at 0, 50, 100 and so on to 1000 ms, which is 21; 79 faults are left. Taking
  // them out here also lets the next request succeed.
  std::size_t left = 0;
  while (platform_testing::takeFault(kConsume)) ++left;
  EXPECT_EQ(kArmed - left, 21u) << "at once, then every 50 ms for a second";
  EXPECT_TRUE(relayedTo(*consumer).empty());
  EXPECT_EQ(host->scheduledOutputCount(), 0u);
  EXPECT_EQ(camera.relayState().lastFedAtNs, 0u);

  // The look due at 1050 ms finds no fault left and its request stays out, waiting for a buffer.
  camera.advance(kLookAgainNs);
  ASSERT_TRUE(camera.relayState().consuming);
  Ref<CMSampleBuffer> good[] = {hostBuffer(1), hostBuffer(2)};
  for (const Ref<CMSampleBuffer>& sample : good) ASSERT_TRUE(host->push(sample.get()));
  camera.settle();
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({good[0], good[1]}));
  // The buffer that was waiting at the first failure had number 0 and is lost, so the numbers
  // start at 1.
  EXPECT_EQ(sequenceNumbers(*host), (std::vector<std::uint64_t>{1, 2}));
  for (const ScheduledOutput& output : host->scheduledOutputs())
    EXPECT_EQ(output.hostTimeNs, time.now());
  EXPECT_TRUE(camera.relayState().consuming);
}

TEST_F(RelayTest, WithoutAStreamingClientTheInputLooksAgainEvery50MsUntilItStops) {
  platformStartsInput();
  camera.settle();
  const std::uint64_t startedAt = time.now();
  // No consumer streams here, so there is no placeholder timer and the pending count is the
  // look-again alone.
  ASSERT_EQ(time.pendingCount(), 1u);  // the one look-again

  for (int look = 1; look <= 4; ++look) {
    camera.advance(kLookAgainNs);
    VelmCameraDeviceSource::RelayState state = camera.relayState();
    EXPECT_TRUE(state.sinkRunning);
    EXPECT_FALSE(state.consuming);
    EXPECT_EQ(time.pendingCount(), 1u) << "look " << look;
  }

  // Stopped between two looks, the next look, exactly on the 50 ms grid, is the last.
  camera.advance(20 * NSEC_PER_MSEC);
  // Looks have run at 50 to 200 ms; the stop comes at 220 ms. The look due at 250 ms is not
  // withdrawn by the stop: it still runs, finds the input stopped and sets no other.
  platformStopsInput();
  camera.settle();
  EXPECT_EQ(time.pendingCount(), 1u);
  camera.advance(startedAt + 5 * kLookAgainNs - time.now() - 1);
  EXPECT_EQ(time.pendingCount(), 1u);
  camera.advance(1);
  EXPECT_EQ(time.pendingCount(), 0u);
  EXPECT_FALSE(camera.relayState().consuming);
}

TEST_F(RelayTest, AStartThatFindsNoClientEndsItsLooksOnceTheInputStops) {
  // Started and stopped before the queue ran: the start's work finds nobody streaming.
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  camera.settle();
  // The start's work set one look although the input had already stopped; that look is the one to
  // find it out.
  EXPECT_EQ(time.pendingCount(), 1u);
  camera.advance(kLookAgainNs);
  EXPECT_EQ(time.pendingCount(), 0u);
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_FALSE(state.sinkRunning);
  EXPECT_FALSE(state.consuming);
}

TEST_F(RelayTest, StoppedAndStartedWhileALookIsPendingKeepsOneLook) {
  platformStartsInput();  // looks at +50, +100, ... ms
  camera.settle();
  camera.advance(20 * NSEC_PER_MSEC);
  platformStopsInput();
  // Were a second look added here, it would fall at +70 ms and the two would keep going side by
  // side.
  platformStartsInput();  // finds the look pending and adds none
  camera.settle();
  EXPECT_EQ(time.pendingCount(), 1u);
  camera.advance(40 * NSEC_PER_MSEC);  // +60 ms: it has looked once more
  EXPECT_EQ(time.pendingCount(), 1u);

  // A real client starting at +60 ms gets its request at once, without waiting for the look due at
  // +100 ms.
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  EXPECT_TRUE(camera.relayState().consuming);
  camera.advance(40 * NSEC_PER_MSEC - 1);
  EXPECT_EQ(time.pendingCount(), 1u);
  camera.advance(1);  // +100 ms: the look finds a request out and ends
  EXPECT_EQ(time.pendingCount(), 0u);

  Ref<CMSampleBuffer> sample = hostBuffer(0);
  ASSERT_TRUE(host->push(sample.get()));
  camera.settle();
  EXPECT_EQ(host->scheduledOutputCount(), 1u);
}

TEST_F(RelayTest, EveryRequestGoesToTheClientStandingFirstAtThatMoment) {
  auto secondHost = CameraHarness::connectHost();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  ASSERT_TRUE(secondHost->startStream(kSinkStreamID));
  Ref<CMSampleBuffer> fromSecond[] = {hostBuffer(10), hostBuffer(11)};
  // These wait in the second host's queue: the outstanding request is bound to the first host, and
  // a buffer from another doesn't answer it.
  for (const Ref<CMSampleBuffer>& sample : fromSecond) ASSERT_TRUE(secondHost->push(sample.get()));
  camera.settle();
  EXPECT_TRUE(relayedTo(*consumer).empty()) << "the request waits on the first host";

  Ref<CMSampleBuffer> fromFirst = hostBuffer(0);
  ASSERT_TRUE(host->push(fromFirst.get()));
  camera.settle();
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({fromFirst}));

  // The first host starts again and now stands behind the second. Its stop failed the
  // waiting request, so the next one goes out 50 ms later.
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.advance(kLookAgainNs);
  // The first host now stands second, so its buffer stays in its queue while the requests go to
  // the other host, even after that one's queue has run dry.
  Ref<CMSampleBuffer> ignored = hostBuffer(1);
  ASSERT_TRUE(host->push(ignored.get()));
  camera.settle();
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({fromFirst, fromSecond[0], fromSecond[1]}));
  EXPECT_TRUE(camera.relayState().consuming);
}

TEST_F(RelayTest, ABufferInFlightWhenTheInputStopsIsRelayedThenNoMoreIsAsked) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.settle();

  Ref<CMSampleBuffer> sample = hostBuffer(0);
  ASSERT_TRUE(host->push(sample.get()));  // handed to the waiting request at once
  // The result has been produced but not yet handled, as nothing has settled since the push.
  // Handling it relays the buffer even though the input has stopped, then asks no more.
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  camera.settle();

  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({sample}));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_FALSE(state.sinkRunning);
  EXPECT_FALSE(state.consuming) << "no request after the stop";
  EXPECT_EQ(state.lastFedAtNs, time.now());
  camera.advance(10 * kLookAgainNs);
  EXPECT_FALSE(camera.relayState().consuming) << "nor later";
}

TEST_F(RelayTest, ABufferInFlightWhenAHostStopsIsPublishedToTheHostsStillStreaming) {
  auto observer = CameraHarness::connectHost();  // stands second; hears every scheduled output
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  ASSERT_TRUE(observer->startStream(kSinkStreamID));
  camera.settle();

  Ref<CMSampleBuffer> sample = hostBuffer(0);
  ASSERT_TRUE(host->push(sample.get()));  // handed to the waiting request at once
  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  camera.settle();

  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({sample}));
  // The observer pushed nothing itself. Its one output is for the other host's buffer, whose own
  // stream had ended by the time it was relayed.
  std::vector<ScheduledOutput> outputs = observer->scheduledOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].hostTimeNs, time.now());
  EXPECT_EQ(camera.relayState().lastFedAtNs, time.now());
}

// Two hosts stream into the input, as when a new instance of the editor starts before the
// old one has quit: when the first goes, in whichever way, the loop turns to the second.
struct FirstHostLeaving {
  const char* name;
  void (*leave)(CameraClient& host);
};

class RelayHandOverTest : public RelayTest, public testing::WithParamInterface<FirstHostLeaving> {};

TEST_P(RelayHandOverTest, TheSecondHostIsRelayedOnceTheFirstLeaves) {
  auto second = CameraHarness::connectHost();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  ASSERT_TRUE(second->startStream(kSinkStreamID));
  Ref<CMSampleBuffer> first = hostBuffer(0);
  ASSERT_TRUE(host->push(first.get()));
  camera.settle();
  ASSERT_THAT(relayedTo(*consumer), areTheSampleBuffers({first}));

  // The request waiting on the first host fails when it leaves, so the loop turns to the second
  // after the 50 ms pause that the advance below covers.
  GetParam().leave(*host);
  camera.settle();
  EXPECT_TRUE(camera.relayState().sinkRunning) << "the second host still streams in";
  std::vector<Ref<CMSampleBuffer>> fromSecond;
  for (std::int64_t index = 1; index <= 3; ++index) {
    fromSecond.push_back(hostBuffer(index));
    ASSERT_TRUE(second->push(fromSecond.back().get()));
  }
  camera.advance(kLookAgainNs);

  fromSecond.insert(fromSecond.begin(), first);
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers(fromSecond));
  // Numbers are counted per host, so 0 appears twice: once for the first host's buffer and once
  // for the second's first.
  EXPECT_EQ(sequenceNumbers(*second), (std::vector<std::uint64_t>{0, 0, 1, 2}))
      << "the first host's output, then the second's own";

  ASSERT_TRUE(second->stopStream(kSinkStreamID));
  camera.settle();
  EXPECT_FALSE(camera.relayState().sinkRunning) << "the last host stopped";
}

INSTANTIATE_TEST_SUITE_P(
    FirstHostLeaves, RelayHandOverTest,
    testing::Values(
        FirstHostLeaving{"Stops", [](CameraClient& host) { ASSERT_TRUE(host.stopStream(kSinkStreamID)); }},
        FirstHostLeaving{"Disconnects", [](CameraClient& host) { host.connection().disconnect(); }}),
    [](const testing::TestParamInfo<FirstHostLeaving>& param) { return std::string(param.param.name); });

// A request takes a pushed buffer straight from the host, past its queue, so with a
// queue of one the host can push one buffer more than the requests waiting on it.
TEST_F(RelayTest, AnotherHostStoppingAndStartingWhileARequestIsOutAsksNothingMore) {
  auto secondHost = CameraHarness::connectHost();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID, nullptr, 1));
  camera.settle();
  ASSERT_TRUE(camera.relayState().consuming);

  ASSERT_TRUE(secondHost->startStream(kSinkStreamID));
  ASSERT_TRUE(secondHost->stopStream(kSinkStreamID));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_TRUE(state.sinkRunning) << "the first host still streams in";
  EXPECT_TRUE(state.consuming) << "another host's stop leaves the outstanding request alone";
  ASSERT_TRUE(secondHost->startStream(kSinkStreamID));
  state = camera.relayState();
  EXPECT_TRUE(state.sinkRunning);
  EXPECT_TRUE(state.consuming);

  // With one request out, the first push goes to it, the second fills the queue of one and the
  // third is refused. With two requests out, the second push would also go straight through and
  // the third would find the queue empty. Nothing settles in between, as the relay would then ask
  // again and empty the queue.
  Ref<CMSampleBuffer> samples[] = {hostBuffer(0), hostBuffer(1), hostBuffer(2)};
  ASSERT_TRUE(host->push(samples[0].get()));  // to the one waiting request
  if (CameraHarness::clientsUseTheSocket()) {
    // Across processes the host counts its buffer until the service releases it, so its
    // queue of one is full already; the service's own queue is probed in process.
    EXPECT_FALSE(host->push(samples[1].get()));
    camera.settle();
    EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({samples[0]}));
    EXPECT_EQ(sequenceNumbers(*host), (std::vector<std::uint64_t>{0}));
    return;
  }
  ASSERT_TRUE(host->push(samples[1].get()));  // into the queue
  Ref<NSError> error;
  EXPECT_FALSE(host->push(samples[2].get(), 0, &error)) << "a second request was issued";
  camera.settle();
  EXPECT_THAT(relayedTo(*consumer), areTheSampleBuffers({samples[0], samples[1]}));
  EXPECT_EQ(sequenceNumbers(*host), (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(RelayTest, AResultForADeviceSourceThatIsGoneIsDiscarded) {
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  camera.settle();
  // A weak reference, taken before the release, tells whether the outstanding request still holds
  // the source.
  WeakRef<VelmCameraDeviceSource> deviceSource(&camera.deviceSource());
  camera.releaseProviderSource();
  camera.settle();
  ASSERT_FALSE(deviceSource.get()) << "the outstanding request must not keep it alive";

  Ref<CMSampleBuffer> sample = hostBuffer(0);
  WeakRef<CMSampleBuffer> weakSample(sample.get());
  // The request is still out at the framework, so the push is taken; its result then finds no
  // source to relay for.
  ASSERT_TRUE(host->push(sample.get()));
  camera.settle();
  EXPECT_TRUE(relayedTo(*consumer).empty());
  EXPECT_EQ(host->scheduledOutputCount(), 0u);
  // The test's own reference has to go first, or the weak one would find the sample alive whatever
  // the camera did.
  sample = nullptr;
  EXPECT_FALSE(weakSample.get()) << "the discarded result let go of the buffer";
}

TEST_F(RelayTest, WithoutAConsumerBuffersAreStillSentAndPublished) {
  constexpr std::string_view kSend = "CMIOExtensionStream.sendSampleBuffer";
  platform_testing::failNextCall(kSend);  // taken by the first send, which reaches no one anyway
  // With no consumer there is no placeholder timer, so the send that takes the armed fault can
  // only be the relay's. That a send failed does not stop the output from being scheduled or the
  // relay time from being set.
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  Ref<CMSampleBuffer> sample = hostBuffer(0);
  ASSERT_TRUE(host->push(sample.get()));
  camera.settle();
  EXPECT_FALSE(platform_testing::takeFault(kSend)) << "nothing was sent";
  std::vector<ScheduledOutput> outputs = host->scheduledOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].hostTimeNs, time.now());
  EXPECT_EQ(camera.relayState().lastFedAtNs, time.now());

  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  camera.settle();
  EXPECT_TRUE(relayedTo(*consumer).empty()) << "what went out before is not sent again";
}

}  // namespace
