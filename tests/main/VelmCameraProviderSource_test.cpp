/*
 * Checks what the camera's provider tells its clients and how it treats them. Most tests connect a
 * client through the harness and query the provider over that connection, so the framework's path
 * is covered along with the source's answers; one test also calls the source directly, for the
 * disconnect of a client that never connected. The last test makes adding the device fail while a
 * provider source is built and expects the process to end with the error's text.
 */
#include "VelmCameraProviderSource.h"

#include <gtest/gtest.h>

#include "main/support/CameraHarness.h"
#include "main/support/SourceLine.h"
#include "support/CaseName.h"
#include "testing/FaultInjection.h"

namespace {

using camera_testing::CameraHarness;
using camera_testing::VirtualCameraTest;

struct ProviderQuery {
  const char* name;
  CMIOExtensionPropertySet keys;
  // An empty optional means the key must be left out of the answer, not answered with an empty
  // value.
  std::optional<std::string> manufacturer;
  std::optional<std::string> providerName;
};

void PrintTo(const ProviderQuery& providerQuery, std::ostream* out) { *out << providerQuery.name; }

class ProviderPropertiesTest : public VirtualCameraTest, public testing::WithParamInterface<ProviderQuery> {};

TEST_P(ProviderPropertiesTest, AnswersOnlyTheRequestedKeysItServes) {
  auto consumer = CameraHarness::connectConsumer();
  Ref<NSError> error;
  Ref<CMIOExtensionProviderProperties> answer =
      consumer->connection().providerProperties(GetParam().keys, &error);
  // The answer object exists even when no requested key is served; it is then merely empty.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(error);
  EXPECT_EQ(answer->manufacturer(), GetParam().manufacturer);
  EXPECT_EQ(answer->name(), GetParam().providerName);
  // Each has_value() adds 0 or 1. In the last case three keys are asked for and two served, so the
  // count of 2 shows that the foreign key was not put into the answer.
  std::size_t expectedCount = GetParam().manufacturer.has_value() + GetParam().providerName.has_value();
  EXPECT_EQ(answer->propertiesDictionary().size(), expectedCount);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ProviderPropertiesTest,
    testing::Values(
        ProviderQuery{"Empty", {}, std::nullopt, std::nullopt},
        ProviderQuery{"ForeignKeysOnly",
                      {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyStreamFrameDuration, "made.up"},
                      std::nullopt,
                      std::nullopt},
        ProviderQuery{"Manufacturer", {CMIOExtensionPropertyProviderManufacturer}, "Lumaferre", std::nullopt},
        ProviderQuery{"Name", {CMIOExtensionPropertyProviderName}, std::nullopt, "Velm Editor Camera"},
        ProviderQuery{"Both",
                      {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName},
                      "Lumaferre",
                      "Velm Editor Camera"},
        ProviderQuery{"BothAndForeign",
                      {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName,
                       CMIOExtensionPropertyDeviceTransportType},
                      "Lumaferre",
                      "Velm Editor Camera"}),
    caseName);

using ProviderSourceTest = VirtualCameraTest;

TEST_F(ProviderSourceTest, OffersExactlyManufacturerAndName) {
  auto consumer = CameraHarness::connectConsumer();
  EXPECT_EQ(consumer->connection().providerAvailableProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName}));
}

TEST_F(ProviderSourceTest, SettingPropertiesSucceedsAndChangesNothing) {
  auto consumer = CameraHarness::connectConsumer();
  auto change = make<CMIOExtensionProviderProperties>(CMIOExtensionPropertyStateDictionary{});
  change->setName("Another Camera");
  change->setManufacturer("Someone Else");
  Ref<NSError> error;
  EXPECT_TRUE(consumer->connection().setProviderProperties(change.get(), &error));
  EXPECT_FALSE(error);

  // Asks anew, since success alone doesn't tell whether the values were taken over.
  Ref<CMIOExtensionProviderProperties> answer = consumer->connection().providerProperties(
      {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName}, &error);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->manufacturer(), "Lumaferre");
  EXPECT_EQ(answer->name(), "Velm Editor Camera");
}

TEST_F(ProviderSourceTest, AcceptsEveryClientAndIgnoresUnknownDisconnects) {
  std::vector<std::unique_ptr<camera_testing::CameraClient>> clients;
  for (std::optional<std::string> signingID :
       {std::optional<std::string>{}, std::optional<std::string>{"com.example.one"},
        std::optional<std::string>{"com.example.two"}}) {
    clients.push_back(std::make_unique<camera_testing::CameraClient>(signingID));
    EXPECT_EQ(clients.back()->connection().devices().size(), 1u);
  }
  // This client was never connected, so the source is told of the disconnect of someone it has not
  // seen; the query after it shows that a connected client is still served.
  auto stranger = make<CMIOExtensionClient>(make<NSUUID>(), 1, std::nullopt);
  camera.providerSource().disconnectClient(stranger.get());
  Ref<NSError> error;
  EXPECT_TRUE(clients.front()->connection().providerProperties({CMIOExtensionPropertyProviderName}, &error));
}

TEST_F(ProviderSourceTest, ProvidesItsDeviceUnderTheProvidersName) {
  auto consumer = CameraHarness::connectConsumer();
  std::vector<CMIODeviceInfo> devices = consumer->connection().devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].localizedName, "Velm Editor Camera");
  EXPECT_EQ(camera.providerSource().provider->source().get(),
            static_cast<CMIOExtensionProviderSource*>(&camera.providerSource()));
}

TEST(ProviderSourceDeathTest, RefusedDeviceEndsTheProcessWithTheErrorsDescription) {
  // The expected message ends with the line of the fatal call, looked up in the source file so
  // that edits above the call don't break the test.
  const unsigned line =
      camera_testing::lineHolding("main/VelmCameraProviderSource.cpp", "fatalError(");
  ASSERT_NE(line, 0u) << "one call site";
  // The threadsafe style runs the statement in a freshly started copy of the test program instead
  // of only forking, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fault is armed inside the statement, so it exists only in the child process and can't
  // reach a later test. The expected text is a regular expression, hence the escaped dot.
  EXPECT_DEATH(
      {
        platform_testing::failNextCall("CMIOExtensionProvider.addDevice", "the device slot is taken");
        make<VelmCameraProviderSource>(dispatch_queue_t{});
      },
      "Fatal error: Velm Editor Camera: failed to add device \xE2\x80\x94 the device slot is "
      "taken\n"
      "  at main/VelmCameraProviderSource\\.cpp:" +
          std::to_string(line) + "\n");
}

}  // namespace
