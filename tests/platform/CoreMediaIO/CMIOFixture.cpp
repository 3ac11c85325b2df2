/*
 * Builds a provider with one device and two streams, and opens client connections to it in process
 * or over a socket. The sources answer property queries from a value kept under their own lock,
 * and the stream and provider sources also count the calls that reach them for tests to read.
 * Ownership runs from ProviderSource to DeviceSource to the streams and their sources.
 */
#include "CMIOFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "support/MediaSamples.h"
#include "support/SettleMessages.h"

namespace cmio_fixture {

Ref<CMIOExtensionStreamProperties> StreamSource::streamPropertiesForProperties(const CMIOExtensionPropertySet& keys,
                                                                               Ref<NSError>*) {
  auto answer = make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  std::lock_guard guard(lock_);
  // A key that was not asked for is left out of the answer, so an empty key set gives an empty
  // dictionary.
  if (keys.contains(CMIOExtensionPropertyStreamFrameDuration)) answer->setFrameDuration(frameDuration_);
  return answer;
}

bool StreamSource::setStreamProperties(CMIOExtensionStreamProperties* properties, Ref<NSError>*) {
  std::lock_guard guard(lock_);
  // An invalid duration stands for a property that was not sent; the stored value is then kept and
  // the call still succeeds.
  if (CMTIME_IS_VALID(properties->frameDuration())) frameDuration_ = properties->frameDuration();
  return true;
}

bool StreamSource::authorizedToStartStreamForClient(CMIOExtensionClient* client) {
  // Counting comes before the decision, so refused clients are included in the total.
  authorizationsAsked.fetch_add(1);
  return client->signingID() != kUnauthorizedSigningID;
}

DeviceSource::DeviceSource() {
  device = make<CMIOExtensionDevice>("Test Device", NSUUID::fromString(kDeviceID), "legacy-id", this);
  CMVideoFormatDescriptionRef description = nullptr;
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 16, 16, nullptr, &description);
  // The longest frame duration comes first and the shortest second: one second down to 1/60 s.
  // Both streams share this format but have separate sources, so their counters stay apart.
  auto format = make<CMIOExtensionStreamFormat>(Ref<CMFormatDescription>::adopt(description), CMTimeMake(1, 1),
                                                CMTimeMake(1, 60), std::nullopt);
  output = make<StreamSource>(format);
  input = make<StreamSource>(format);
  outputStream = make<CMIOExtensionStream>("Test Output", NSUUID::fromString(kOutputID),
                                           CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime,
                                           output.get());
  inputStream = make<CMIOExtensionStream>("Test Input", NSUUID::fromString(kInputID), CMIOExtensionStreamDirectionSink,
                                          CMIOExtensionStreamClockTypeHostTime, input.get());
  // Clients list streams in the order they are added, and tests take the output as the first one.
  device->addStream(outputStream.get(), nullptr);
  device->addStream(inputStream.get(), nullptr);
}

Ref<CMIOExtensionDeviceProperties> DeviceSource::devicePropertiesForProperties(const CMIOExtensionPropertySet& keys,
                                                                               Ref<NSError>*) {
  auto answer = make<CMIOExtensionDeviceProperties>(CMIOExtensionPropertyStateDictionary{});
  std::lock_guard guard(lock_);
  if (keys.contains(CMIOExtensionPropertyDeviceModel)) answer->setModel(model_);
  return answer;
}

bool DeviceSource::setDeviceProperties(CMIOExtensionDeviceProperties* properties, Ref<NSError>*) {
  std::lock_guard guard(lock_);
  if (properties->model()) model_ = *properties->model();
  return true;
}

ProviderSource::ProviderSource() {
  // The provider has to exist before the device can be added to it; DeviceSource has by then
  // attached its own streams.
  provider = make<CMIOExtensionProvider>(this, nullptr);
  deviceSource = make<DeviceSource>();
  provider->addDevice(deviceSource->device.get(), nullptr);
}

bool ProviderSource::connectClient(CMIOExtensionClient* client, Ref<NSError>* error) {
  // Refusal returns before the counter, so connects holds only accepted clients. The caller may
  // pass no error pointer.
  if (client->signingID() == kRefusedSigningID) {
    if (error) *error = make<NSError>("test", 1, "refused by the test provider");
    return false;
  }
  connects.fetch_add(1);
  return true;
}

Ref<CMIOExtensionProviderProperties> ProviderSource::providerPropertiesForProperties(
    const CMIOExtensionPropertySet& keys, Ref<NSError>*) {
  auto answer = make<CMIOExtensionProviderProperties>(CMIOExtensionPropertyStateDictionary{});
  std::lock_guard guard(lock_);
  if (keys.contains(CMIOExtensionPropertyProviderName)) answer->setName(name_);
  return answer;
}

bool ProviderSource::setProviderProperties(CMIOExtensionProviderProperties* properties, Ref<NSError>*) {
  std::lock_guard guard(lock_);
  if (properties->name()) name_ = *properties->name();
  return true;
}

// The caller has to hold on to the returned source, since it owns the provider and the device
// source below it.
Ref<ProviderSource> startFixture() {
  auto source = make<ProviderSource>();
  CMIOExtensionProvider::startServiceWithProvider(source->provider.get());
  return source;
}

Ref<CMIOClientConnection> connectClient(std::optional<std::string> signingID, Ref<NSError>* error) {
  return CMIOClientConnection::connect(CMIOClientIdentity{getpid(), std::move(signingID)}, error);
}

Ref<CMSampleBuffer> makeSampleBuffer(std::size_t width, std::size_t height) {
  return ::makeSampleBuffer(makePixelBuffer(width, height).get());
}

FixtureClients::FixtureClients(Transport transport) : transport_(transport) {
  if (transport_ != Transport::socket) return;
  // The directory is kept in a member so that it lives as long as the clients that connect through
  // the socket path inside it.
  directory_ = std::make_unique<test_support::PrivateRuntimeDir>();
  socketPath_ = directory_->path() / "fixture";
  EXPECT_TRUE(cmio_testing::serveOnSocket(socketPath_));
}

Ref<CMIOClientConnection> FixtureClients::connect(std::optional<std::string> signingID, Ref<NSError>* error) const {
  if (transport_ == Transport::inProcess) return connectClient(std::move(signingID), error);
  return CMIOClientConnection::connectToService(socketPath_, error);
}

void FixtureClients::settle(dispatch_testing::VirtualTime& time) const {
  test_support::settleVirtualTimeAndMessages(time);
}

bool sharePixels(CMSampleBuffer* a, CMSampleBuffer* b) {
  CVPixelBuffer* first = CMSampleBufferGetImageBuffer(a);
  CVPixelBuffer* second = CMSampleBufferGetImageBuffer(b);
  if (!first || !second) return false;
  if (first == second) return true;
  struct stat one {}, other {};
  // Each side may have its own descriptor for the same memory, so the numbers cannot be compared;
  // device and inode together identify the file behind them. A failed fstat counts as not shared.
  return fstat(first->memoryFileDescriptor(), &one) == 0 && fstat(second->memoryFileDescriptor(), &other) == 0 &&
         one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace cmio_fixture
