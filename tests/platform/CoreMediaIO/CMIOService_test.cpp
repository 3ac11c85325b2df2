/*
 * Runs clients against the fixture's provider and compares what they are told with what the
 * sources recorded. CMIOServiceTest starts the service for each test and resets it afterwards; its
 * transport variant repeats tests in process and over the socket to show that the results agree.
 * Tests that depend on a signing identifier connect directly. The last suites use provider and
 * device objects without starting the service.
 */
#include <gtest/gtest.h>

#include "CMIOFixture.h"
#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "dispatch/VirtualTime.h"
#include "support/CaseName.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

using namespace cmio_fixture;

class CMIOServiceTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the service is reset while the fixture
  // still holds its provider. Clearing faults keeps an unused one from failing a later test.
  void TearDown() override {
    cmio_testing::resetService();
    platform_testing::clearFaults();
  }

  // This member is declared first, so it is in place before startFixture() runs and is destroyed
  // after the provider.
  dispatch_testing::VirtualTime time;
  Ref<ProviderSource> provider = startFixture();
};

TEST_F(CMIOServiceTest, ProviderSourceDecidesWhoConnects) {
  Ref<NSError> error;
  EXPECT_FALSE(connectClient(kRefusedSigningID, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "refused by the test provider");
  EXPECT_EQ(provider->connects.load(), 0);

  Ref<CMIOClientConnection> first = connectClient();
  Ref<CMIOClientConnection> second = connectClient("test.consumer");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->clientID()->isEqual(*second->clientID()));
  EXPECT_EQ(provider->connects.load(), 2);
  first->disconnect();
  // A repeated disconnect does nothing: the source is told once per client.
  first->disconnect();
  EXPECT_EQ(provider->disconnects.load(), 1);
  second = nullptr;  // the last reference disconnects too
  EXPECT_EQ(provider->disconnects.load(), 2);
}

// What a client sees the same way whichever transport carries its calls.
class CMIOServiceTransportTest : public CMIOServiceTest, public ::testing::WithParamInterface<TransportCase> {
 protected:
  // Base members are built first, so the service is already started when the socket begins to be
  // served. WithParamInterface supplies the parameter because CMIOServiceTest already derives from
  // Test.
  FixtureClients clients{GetParam().transport};
};

INSTANTIATE_TEST_SUITE_P(Transports, CMIOServiceTransportTest, kTransports, caseName);

TEST_P(CMIOServiceTransportTest, NoRunningProviderMeansNoConnection) {
  // This undoes the start made by the fixture. TearDown resets again, so a reset with nothing
  // running has to work.
  cmio_testing::resetService();
  Ref<NSError> error;
  EXPECT_FALSE(clients.connect(std::nullopt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "No camera extension is running.");
}

TEST_P(CMIOServiceTransportTest, ClientsSeeDevicesStreamsAndFormats) {
  Ref<CMIOClientConnection> client = clients.connect();
  std::vector<CMIODeviceInfo> devices = client->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].localizedName, "Test Device");
  EXPECT_EQ(devices[0].deviceID, kDeviceID);
  EXPECT_EQ(devices[0].legacyDeviceID, "legacy-id");
  ASSERT_EQ(devices[0].streams.size(), 2u);
  const CMIOStreamInfo& output = devices[0].streams[0];
  // Identifiers are compared as text, so the service has to report UUIDs in the upper case used by
  // the constant.
  EXPECT_EQ(output.streamID, kOutputID);
  EXPECT_EQ(output.direction, CMIOExtensionStreamDirectionSource);
  EXPECT_EQ(devices[0].streams[1].direction, CMIOExtensionStreamDirectionSink);
  ASSERT_EQ(output.formats.size(), 1u);
  EXPECT_EQ(output.formats[0].pixelFormat, kCVPixelFormatType_32BGRA);
  EXPECT_EQ(output.formats[0].dimensions.width, 16);
  EXPECT_EQ(output.formats[0].minFrameDuration, CMTimeMake(1, 60));
  EXPECT_FALSE(output.formats[0].validFrameDurations);
}

// Each change is read back through the client, which shows that it reached the value kept in the
// source and was not just accepted.
TEST_P(CMIOServiceTransportTest, PropertyQueriesAndSetsReachTheSources) {
  Ref<CMIOClientConnection> client = clients.connect();
  EXPECT_EQ(client->providerAvailableProperties(), CMIOExtensionPropertySet{CMIOExtensionPropertyProviderName});
  EXPECT_EQ(client->providerProperties({CMIOExtensionPropertyProviderName}, nullptr)->name(), "Test Provider");
  EXPECT_TRUE(client->providerProperties({}, nullptr)->propertiesDictionary().empty());

  auto rename = make<CMIOExtensionProviderProperties>(CMIOExtensionPropertyStateDictionary{});
  rename->setName("Renamed");
  EXPECT_TRUE(client->setProviderProperties(rename.get(), nullptr));
  EXPECT_EQ(client->providerProperties({CMIOExtensionPropertyProviderName}, nullptr)->name(), "Renamed");

  auto model = make<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyStateDictionary{});
  model->setModel("Other Model");
  EXPECT_TRUE(client->setDeviceProperties(kDeviceID, model.get(), nullptr));
  EXPECT_EQ(client->deviceProperties(kDeviceID, {CMIOExtensionPropertyDeviceModel}, nullptr)->model(),
            "Other Model");

  auto duration = make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  duration->setFrameDuration(CMTimeMake(1, 15));
  EXPECT_TRUE(client->setStreamProperties(kOutputID, duration.get(), nullptr));
  EXPECT_EQ(client->streamProperties(kOutputID, {CMIOExtensionPropertyStreamFrameDuration}, nullptr)->frameDuration(),
            CMTimeMake(1, 15));
}

TEST_P(CMIOServiceTransportTest, UnknownObjectsAndDisconnectedClientsGetErrors) {
  Ref<CMIOClientConnection> client = clients.connect();
  Ref<NSError> error;
  // A well-formed identifier that matches no device comes first, then one that is not a UUID at
  // all; both must give an error.
  EXPECT_FALSE(client->deviceProperties("00000000-0000-4000-8000-000000000000", {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "No device has this identifier.");
  // The error is cleared so that the previous one cannot satisfy the next check.
  error = nullptr;
  EXPECT_FALSE(client->streamProperties("not a uuid", {}, &error));
  EXPECT_TRUE(error);
  client->disconnect();
  error = nullptr;
  EXPECT_FALSE(client->providerProperties({}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "The client is not connected.");
}

TEST_F(CMIOServiceTest, EachClientStartAndStopReachesTheSourceAfterAuthorization) {
  Ref<CMIOClientConnection> first = connectClient("first");
  Ref<CMIOClientConnection> second = connectClient("second");
  Ref<CMIOClientConnection> refused = connectClient(kUnauthorizedSigningID);
  CMIOStreamClientCallbacks callbacks{dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL), nullptr, nullptr};

  // The client that connected second starts first, so the order checked below can only come from
  // the starts and not from the connections.
  ASSERT_TRUE(second->startStream(kOutputID, callbacks, nullptr));
  ASSERT_TRUE(first->startStream(kOutputID, callbacks, nullptr));
  Ref<NSError> error;
  EXPECT_FALSE(refused->startStream(kOutputID, callbacks, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorNotAuthorized);
  EXPECT_FALSE(first->startStream(kOutputID, callbacks, nullptr)) << "a client starts a stream once";

  // Four requests came in: one from second, two from first and one from refused. Authorization is
  // thus asked even for the repeated start, yet only two requests go on to startStream.
  EXPECT_EQ(provider->deviceSource->output->authorizationsAsked.load(), 4);
  EXPECT_EQ(provider->deviceSource->output->starts.load(), 2);
  std::vector<Ref<CMIOExtensionClient>> streaming = provider->deviceSource->outputStream->streamingClients();
  ASSERT_EQ(streaming.size(), 2u);
  EXPECT_TRUE(streaming[0]->clientID()->isEqual(*second->clientID())) << "listed in the order they started";
  EXPECT_EQ(streaming[0]->signingID(), "second");

  EXPECT_TRUE(second->stopStream(kOutputID, nullptr));
  EXPECT_FALSE(second->stopStream(kOutputID, nullptr)) << "a stop without a start is refused";
  EXPECT_EQ(provider->deviceSource->output->stops.load(), 1);
  streaming = provider->deviceSource->outputStream->streamingClients();
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_TRUE(streaming[0]->clientID()->isEqual(*first->clientID()));
}

TEST_P(CMIOServiceTransportTest, DisconnectStopsTheClientsStreams) {
  Ref<CMIOClientConnection> client = clients.connect();
  CMIOStreamClientCallbacks callbacks{dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL), nullptr, nullptr};
  ASSERT_TRUE(client->startStream(kOutputID, callbacks, nullptr));
  ASSERT_TRUE(client->startStream(kInputID, callbacks, nullptr));
  client->disconnect();
  // There is no settling before these checks, so disconnect() must have stopped the streams by the
  // time it returns, over the socket as well.
  EXPECT_EQ(provider->deviceSource->output->stops.load(), 1);
  EXPECT_EQ(provider->deviceSource->input->stops.load(), 1);
  EXPECT_TRUE(provider->deviceSource->outputStream->streamingClients().empty());
  EXPECT_TRUE(provider->deviceSource->inputStream->streamingClients().empty());
}

TEST_P(CMIOServiceTransportTest, FrameworkHoldsSourcesWeakly) {
  // These Refs keep the stream and device alive after their sources are gone, so that source() can
  // still be asked.
  Ref<CMIOExtensionStream> output = provider->deviceSource->outputStream;
  Ref<CMIOExtensionDevice> device = provider->deviceSource->device;
  // The fixture holds the only strong Ref to this source, so clearing it destroys the source while
  // its stream stays on the device.
  provider->deviceSource->output = nullptr;
  EXPECT_FALSE(output->source());
  Ref<CMIOClientConnection> client = clients.connect();
  Ref<NSError> error;
  EXPECT_FALSE(client->startStream(kOutputID, {dispatch_queue_create("c", DISPATCH_QUEUE_SERIAL), nullptr, nullptr},
                                   &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorSourceGone);
  provider->deviceSource = nullptr;
  EXPECT_FALSE(device->source());
}

struct AddFailureCase {
  const char* name;
  const char* function;
};

class CMIOAddFailureTest : public ::testing::TestWithParam<AddFailureCase> {
 protected:
  void TearDown() override { platform_testing::clearFaults(); }
};

TEST_P(CMIOAddFailureTest, InjectedFailureComesBackAsAnError) {
  // Building DeviceSource adds two streams, so it has to happen before the fault is armed, or the
  // addStream fault would be used up there.
  auto deviceSource = make<DeviceSource>();
  auto provider = make<CMIOExtensionProvider>(nullptr, nullptr);
  // A fresh UUID rules out a refusal for a duplicate identifier, so the failure can only be the
  // injected one.
  auto stream = make<CMIOExtensionStream>("Another", make<NSUUID>(), CMIOExtensionStreamDirectionSource,
                                          CMIOExtensionStreamClockTypeHostTime, deviceSource->output.get());
  platform_testing::failNextCall(GetParam().function, "the service said no");
  Ref<NSError> error;
  bool added = std::string(GetParam().function) == "CMIOExtensionProvider.addDevice"
                   ? provider->addDevice(deviceSource->device.get(), &error)
                   : deviceSource->device->addStream(stream.get(), &error);
  EXPECT_FALSE(added);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "the service said no");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CMIOAddFailureTest,
    ::testing::Values(AddFailureCase{"AddDevice", "CMIOExtensionProvider.addDevice"},
                      AddFailureCase{"AddStream", "CMIOExtensionDevice.addStream"}),
    caseName);

// The DeviceSource constructor has already added outputStream, so one more add is the duplicate.
// For the provider the first add is made here, and the refused second one must leave the list at a
// single device.
TEST(CMIOObjectModelTest, AddingTheSameIdentifierTwiceFails) {
  auto deviceSource = make<DeviceSource>();
  Ref<NSError> error;
  EXPECT_FALSE(deviceSource->device->addStream(deviceSource->outputStream.get(), &error));
  EXPECT_TRUE(error);
  auto provider = make<CMIOExtensionProvider>(nullptr, nullptr);
  EXPECT_TRUE(provider->addDevice(deviceSource->device.get(), nullptr));
  EXPECT_FALSE(provider->addDevice(deviceSource->device.get(), nullptr));
  EXPECT_EQ(provider->devices().size(), 1u);
}

}  // namespace
