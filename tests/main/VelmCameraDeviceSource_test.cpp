/*
 * Tests the camera device source both as a connected client sees it, through the harness, and
 * directly, by calling the device source and its two stream endpoints. Starts and stops merely
 * post work to a serial relay queue, which runs on virtual time here, so a test has to let the
 * queue run before their effect shows. Most lifecycle checks follow one path: start or stop a
 * stream, take a snapshot with relayState(), then compare the client count, timer and sink flags.
 * The later tests drop the device source while endpoints, queued work or a timer still exist, to
 * pin down which of these keep it alive.
 */
#include "VelmCameraDeviceSource.h"

#include <gtest/gtest.h>

#include "main/support/CameraHarness.h"
#include "main/support/SourceLine.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

using camera_testing::CameraHarness;
using camera_testing::kDeviceID;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;
using camera_testing::VirtualCameraTest;

using DeviceSourceTest = VirtualCameraTest;

TEST_F(DeviceSourceTest, PublishesOneDeviceWithItsFixedIdentifiersAndBothStreams) {
  auto consumer = CameraHarness::connectConsumer();
  std::vector<CMIODeviceInfo> devices = consumer->connection().devices();
  ASSERT_EQ(devices.size(), 1u);
  const CMIODeviceInfo& device = devices[0];
  EXPECT_EQ(device.localizedName, "Velm Editor Camera");
  EXPECT_EQ(device.deviceID, kDeviceID);
  EXPECT_EQ(device.legacyDeviceID, kDeviceID);

  ASSERT_EQ(device.streams.size(), 2u);  // the output stream is added first
  // The escapes are the three UTF-8 bytes of an em dash. The space after them also ends the last
  // hex escape, which would otherwise take in any hex digit that followed.
  EXPECT_EQ(device.streams[0].localizedName, "Velm Editor Camera \xE2\x80\x94 Program");
  EXPECT_EQ(device.streams[0].streamID, kProgramStreamID);
  EXPECT_EQ(device.streams[0].direction, CMIOExtensionStreamDirectionSource);
  EXPECT_EQ(device.streams[1].localizedName, "Velm Editor Camera \xE2\x80\x94 Sink");
  EXPECT_EQ(device.streams[1].streamID, kSinkStreamID);
  EXPECT_EQ(device.streams[1].direction, CMIOExtensionStreamDirectionSink);
  for (const CMIOStreamInfo& stream : device.streams) {
    EXPECT_EQ(stream.clockType, CMIOExtensionStreamClockTypeHostTime) << stream.localizedName;
  }
}

TEST_F(DeviceSourceTest, NamesItsStreamsAfterTheNameItIsGiven) {
  // Built beside the fixture's own device source with another name: both stream names must follow
  // the argument, while the device ID stays the fixed one.
  auto other = make<VelmCameraDeviceSource>("Studio");
  EXPECT_EQ(other->device->localizedName(), "Studio");
  EXPECT_EQ(other->sourceStream->stream->localizedName(), "Studio \xE2\x80\x94 Program");
  EXPECT_EQ(other->sinkStream->stream->localizedName(), "Studio \xE2\x80\x94 Sink");
  EXPECT_EQ(other->device->deviceID()->UUIDString(), kDeviceID);
}

TEST_F(DeviceSourceTest, RelayQueueIsSerialAndUserInteractive) {
  const dispatch_queue_t& queue = camera.deviceSource().queue;
  EXPECT_STREQ(dispatch_queue_get_label(queue), "com.lumaferre.velmcamera.relay");
  // Starts at a value the test does not accept, so the check for 0 passes only if the call really
  // wrote the relative priority.
  int relativePriority = -1;
  EXPECT_EQ(dispatch_queue_get_qos_class(queue, &relativePriority), QOS_CLASS_USER_INTERACTIVE);
  EXPECT_EQ(relativePriority, 0);
}

// One property request and its expected answer. An empty optional means the property must be
// absent from the answer, not merely hold a default value.
struct DeviceQuery {
  const char* name;
  CMIOExtensionPropertySet keys;
  std::optional<std::int64_t> transportType;
  std::optional<std::string> model;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeviceQuery; without it a failure would print the raw bytes of the parameter.
void PrintTo(const DeviceQuery& deviceQuery, std::ostream* out) { *out << deviceQuery.name; }

class DevicePropertiesTest : public VirtualCameraTest, public testing::WithParamInterface<DeviceQuery> {};

TEST_P(DevicePropertiesTest, AnswersOnlyTheRequestedKeysItServes) {
  auto consumer = CameraHarness::connectConsumer();
  Ref<NSError> error;
  Ref<CMIOExtensionDeviceProperties> answer = consumer->connection().deviceProperties(kDeviceID, GetParam().keys, &error);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(error);
  EXPECT_EQ(answer->transportType(), GetParam().transportType);
  EXPECT_EQ(answer->model(), GetParam().model);
  // Each has_value() adds 0 or 1. BothAndForeign asks for three keys and expects 1 + 1 = 2
  // entries, so a foreign key that slipped into the dictionary shows up here although neither
  // accessor would reveal it.
  std::size_t expectedCount = GetParam().transportType.has_value() + GetParam().model.has_value();
  EXPECT_EQ(answer->propertiesDictionary().size(), expectedCount);
}

// Empty and ForeignKeysOnly pin down that a request with nothing to serve still succeeds with an
// empty answer, rather than failing or returning null.
INSTANTIATE_TEST_SUITE_P(
    Queries, DevicePropertiesTest,
    testing::Values(
        DeviceQuery{"Empty", {}, std::nullopt, std::nullopt},
        DeviceQuery{"ForeignKeysOnly",
                    {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyStreamSinkEndOfData, "made.up"},
                    std::nullopt,
                    std::nullopt},
        DeviceQuery{"TransportType", {CMIOExtensionPropertyDeviceTransportType}, 0x76697274, std::nullopt},
        DeviceQuery{"Model", {CMIOExtensionPropertyDeviceModel}, std::nullopt, "Velm Editor Virtual Camera"},
        DeviceQuery{"BothAndForeign",
                    {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel,
                     CMIOExtensionPropertyProviderManufacturer},
                    0x76697274,
                    "Velm Editor Virtual Camera"}),
    caseName);

TEST_F(DeviceSourceTest, OffersTransportTypeAndModelAndIgnoresSetters) {
  auto consumer = CameraHarness::connectConsumer();
  EXPECT_EQ(consumer->connection().deviceAvailableProperties(kDeviceID),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel}));

  auto change = make<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyStateDictionary{});
  // Both new values differ from the served ones, so a write that took effect would be visible in
  // the read further down.
  change->setModel("Something Else");
  change->setTransportType(1);
  Ref<NSError> error;
  // Setting reports success and leaves the error empty even though nothing changes; a client
  // learns that its write was ignored only by reading the properties back.
  EXPECT_TRUE(consumer->connection().setDeviceProperties(kDeviceID, change.get(), &error));
  EXPECT_FALSE(error);
  Ref<CMIOExtensionDeviceProperties> answer = consumer->connection().deviceProperties(
      kDeviceID, {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel}, &error);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->transportType(), 0x76697274);
  EXPECT_EQ(answer->model(), "Velm Editor Virtual Camera");
}

// ---- Counting starts and stops on the queue ---------------------------------------------

using LifecycleTest = VirtualCameraTest;

TEST_F(LifecycleTest, StartsFromIdleWithNothingRunning) {
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_FALSE(state.placeholderTimer);
  EXPECT_EQ(state.sourceClients, 0);
  EXPECT_FALSE(state.sinkRunning);
  EXPECT_FALSE(state.consuming);
  EXPECT_EQ(state.lastFedAtNs, 0u);
}

// The client count goes 0, 1, 2, 1, 0. Only the step from 0 to 1 may create the timer and only the
// step from 1 to 0 may cancel it; the steps between must leave the same timer object in place.
TEST_F(LifecycleTest, OutputClientsShareOneTimerThatTheLastStopCancels) {
  auto first = CameraHarness::connectConsumer();
  auto second = CameraHarness::connectConsumer();

  ASSERT_TRUE(first->startStream(kProgramStreamID));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 1);
  ASSERT_TRUE(state.placeholderTimer);
  // Kept apart from the snapshot because the state's own field is empty after the last stop, and
  // the cancelled timer still has to be examined then.
  dispatch_source_t timer = state.placeholderTimer;
  EXPECT_EQ(timer->leewayNs(), 2 * NSEC_PER_MSEC);

  ASSERT_TRUE(second->startStream(kProgramStreamID));
  state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 2);
  EXPECT_EQ(state.placeholderTimer, timer);

  ASSERT_TRUE(first->stopStream(kProgramStreamID));
  state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 1);
  EXPECT_EQ(state.placeholderTimer, timer);
  // An unchanged handle is not enough: a cancelled timer left in the state would compare equal
  // too, and the remaining client would get no more ticks.
  EXPECT_FALSE(dispatch_source_testcancel(timer));

  ASSERT_TRUE(second->stopStream(kProgramStreamID));
  state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 0);
  EXPECT_FALSE(state.placeholderTimer);
  EXPECT_TRUE(dispatch_source_testcancel(timer));
}

// A cancelled dispatch source cannot be started again, so going from 0 to 1 a second time needs a
// new object instead of the old one.
TEST_F(LifecycleTest, StartAfterTheTimerWasClearedMakesANewOne) {
  auto consumer = CameraHarness::connectConsumer();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  dispatch_source_t firstTimer = camera.relayState().placeholderTimer;
  ASSERT_TRUE(consumer->stopStream(kProgramStreamID));
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));

  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 1);
  ASSERT_TRUE(state.placeholderTimer);
  EXPECT_NE(state.placeholderTimer, firstTimer);
  EXPECT_FALSE(dispatch_source_testcancel(state.placeholderTimer));
}

// The framework passes on only stops of clients that started, so this comes from the
// endpoint directly, as a stray stop would.
TEST_F(LifecycleTest, StopAtZeroStaysAtZero) {
  VelmCameraStreamSource& output = *camera.deviceSource().sourceStream;
  EXPECT_TRUE(output.stopStream(nullptr));
  EXPECT_TRUE(output.stopStream(nullptr));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 0);
  EXPECT_FALSE(state.placeholderTimer);

  // Shows that the stray stops left no debt. Had the count gone down to -2, this start would bring
  // it to -1 instead of 1.
  EXPECT_TRUE(output.startStream(nullptr));
  EXPECT_EQ(camera.relayState().sourceClients, 1);
}

TEST_F(LifecycleTest, InputStartAndStopSetSinkRunningAndLeaveTheOutputAlone) {
  auto host = CameraHarness::connectHost();
  auto consumer = CameraHarness::connectConsumer();
  // The output is started first so that there is a client count of 1 and a live timer for the
  // input's start and stop to disturb.
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));

  ASSERT_TRUE(host->startStream(kSinkStreamID));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_TRUE(state.sinkRunning);
  EXPECT_EQ(state.sourceClients, 1);
  EXPECT_TRUE(state.placeholderTimer);

  ASSERT_TRUE(host->stopStream(kSinkStreamID));
  state = camera.relayState();
  EXPECT_FALSE(state.sinkRunning);
  // Stopping the input must clear the consuming flag as well as the running flag.
  EXPECT_FALSE(state.consuming);
  EXPECT_EQ(state.sourceClients, 1);
  EXPECT_TRUE(state.placeholderTimer);
}

// The mirror of the previous test: the last output client leaves, which takes the count back to 0,
// and the input's running flag must survive that.
TEST_F(LifecycleTest, OutputStopLeavesTheInputRunning) {
  auto host = CameraHarness::connectHost();
  auto consumer = CameraHarness::connectConsumer();
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  ASSERT_TRUE(consumer->stopStream(kProgramStreamID));
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_TRUE(state.sinkRunning);
  EXPECT_EQ(state.sourceClients, 0);
}

TEST_F(LifecycleTest, LifecycleCallsOnlyPostToTheQueue) {
  auto consumer = CameraHarness::connectConsumer();
  ASSERT_TRUE(consumer->startStream(kProgramStreamID));
  auto host = CameraHarness::connectHost();
  ASSERT_TRUE(host->startStream(kSinkStreamID));
  // Nothing has run on the queue yet: the calls returned before their work items ran.
  EXPECT_GE(time.pendingCount(), 2u);
  // Taking the snapshot lets the posted work run first, so the count that was still waiting above
  // has become 1 here.
  EXPECT_EQ(camera.relayState().sourceClients, 1);
}

TEST_F(LifecycleTest, RelayStateIsReadOnlyOnTheQueue) {
  // The threadsafe style runs the test binary afresh for the death statement instead of continuing
  // in a bare fork, which matters when other threads may exist. GoogleTest restores the flag after
  // the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called straight from the test's thread, not from a block on the relay queue, so the queue
  // assertion has to end the process and name the expected queue.
  EXPECT_DEATH(camera.deviceSource().relayStateLocked(), "not running on queue 'com.lumaferre.velmcamera.relay'");
}

// ---- Weak references from the endpoints -------------------------------------------------

enum class Endpoint { output, input };
enum class Event { start, stop };

struct OrphanedCall {
  const char* name;
  Endpoint endpoint;
  Event event;
};

void PrintTo(const OrphanedCall& orphanedCall, std::ostream* out) { *out << orphanedCall.name; }

// Has a virtual clock but no camera fixture, so the pending count speaks for the one device source
// that the test creates.
class OrphanedEndpointTest : public testing::TestWithParam<OrphanedCall> {
 protected:
  dispatch_testing::VirtualTime time;
};

TEST_P(OrphanedEndpointTest, ReportsSuccessAndDoesNothingOnceTheDeviceSourceIsGone) {
  auto deviceSource = make<VelmCameraDeviceSource>("Velm Editor Camera");
  // Both branches are converted to the common base because the conditional operator needs one
  // type. The reference keeps the endpoint alive after its device source has gone.
  Ref<CMIOExtensionStreamSource> endpoint =
      GetParam().endpoint == Endpoint::output ? Ref<CMIOExtensionStreamSource>(deviceSource->sourceStream)
                                              : Ref<CMIOExtensionStreamSource>(deviceSource->sinkStream);
  deviceSource = nullptr;
  // Clears whatever construction or destruction may have queued. Without a count of zero here, the
  // zero at the end would not prove that the orphaned call posted nothing.
  time.runUntilIdle();
  ASSERT_EQ(time.pendingCount(), 0u);

  Ref<NSError> error;
  EXPECT_TRUE(GetParam().event == Event::start ? endpoint->startStream(&error) : endpoint->stopStream(&error));
  EXPECT_FALSE(error);
  EXPECT_EQ(time.pendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, OrphanedEndpointTest,
                         testing::Values(OrphanedCall{"OutputStart", Endpoint::output, Event::start},
                                         OrphanedCall{"OutputStop", Endpoint::output, Event::stop},
                                         OrphanedCall{"InputStart", Endpoint::input, Event::start},
                                         OrphanedCall{"InputStop", Endpoint::input, Event::stop}),
                         caseName);

TEST(DeviceSourceOwnershipTest, WorkItemsKeepTheDeviceSourceAliveUntilTheyRun) {
  dispatch_testing::VirtualTime time;
  auto deviceSource = make<VelmCameraDeviceSource>("Velm Editor Camera");
  WeakRef<VelmCameraDeviceSource> weak(deviceSource.get());
  Ref<VelmCameraStreamSource> output = deviceSource->sourceStream;
  Ref<VelmCameraStreamSink> input = deviceSource->sinkStream;
  // None of these four calls has run on the queue when the test drops its reference below, so the
  // queued work items are what keeps the device source alive at that point.
  EXPECT_TRUE(output->startStream(nullptr));
  EXPECT_TRUE(output->stopStream(nullptr));
  EXPECT_TRUE(input->startStream(nullptr));  // nobody streams in: a look 50 ms later
  EXPECT_TRUE(input->stopStream(nullptr));
  deviceSource = nullptr;
  EXPECT_TRUE(weak.get());

  // Runs what is due now and leaves the look scheduled 50 ms ahead. The input's stop does not
  // withdraw that look, so the device source lives until the clock reaches it.
  time.runUntilIdle();
  EXPECT_TRUE(weak.get()) << "the pending look holds it";
  time.advance(50 * NSEC_PER_MSEC);
  EXPECT_FALSE(weak.get());
  EXPECT_EQ(time.pendingCount(), 0u);
}

TEST(DeviceSourceOwnershipTest, TheTimerDoesNotKeepTheDeviceSourceAlive) {
  dispatch_testing::VirtualTime time;
  auto deviceSource = make<VelmCameraDeviceSource>("Velm Editor Camera");
  WeakRef<VelmCameraDeviceSource> weak(deviceSource.get());
  EXPECT_TRUE(deviceSource->sourceStream->startStream(nullptr));
  // The start's own work item holds the device source until it has run. It must run first, or the
  // weak reference would stay set for a reason unrelated to the timer.
  time.runUntilIdle();
  deviceSource = nullptr;
  // The device source owns its timer, so a handler holding it strongly would form a cycle and this
  // reference would never clear.
  EXPECT_FALSE(weak.get());
  time.advance(NSEC_PER_SEC);  // ticks after the device source is gone do nothing
  EXPECT_FALSE(weak.get());
}

TEST(DeviceSourceOwnershipTest, AGoneDeviceSourceLeavesNoTimerRunning) {
  dispatch_testing::VirtualTime time;
  auto deviceSource = make<VelmCameraDeviceSource>("Velm Editor Camera");
  EXPECT_TRUE(deviceSource->sourceStream->startStream(nullptr));
  time.runUntilIdle();
  deviceSource = nullptr;
  // Integer division gives 33,333,333 ns. A timer that was still active would arm its next
  // deadline after this one, and the count below would not be zero.
  time.advance(NSEC_PER_SEC / 30);  // the deadline already armed finds the timer cancelled
  EXPECT_EQ(time.pendingCount(), 0u) << "a timer still fires for a device source that is gone";
}

TEST(DeviceSourceDeathTest, RefusedStreamEndsTheProcessWithTheErrorsDescription) {
  // The line number is looked up in the source rather than written here, so edits that move the
  // call do not break the expected message.
  const unsigned line =
      camera_testing::lineHolding("main/VelmCameraDeviceSource.cpp", "fatalError(");
  // Stops the test at once, since a zero would otherwise be built into the expected text as if it
  // were a real line.
  ASSERT_NE(line, 0u) << "one call site";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the injected failure is armed there and cannot leak
  // into later tests. The expected text is a regular expression matched against standard error,
  // hence the escaped dot in the file name.
  EXPECT_DEATH(
      {
        platform_testing::failNextCall("CMIOExtensionDevice.addStream", "streams are sealed");
        make<VelmCameraDeviceSource>("Velm Editor Camera");
      },
      "Fatal error: Velm Editor Camera: failed to add streams \xE2\x80\x94 streams are sealed\n"
      "  at main/VelmCameraDeviceSource\\.cpp:" +
          std::to_string(line) + "\n");
}

}  // namespace
