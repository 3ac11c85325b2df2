#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "dispatch/VirtualTime.h"
#include "support/PrivateRuntimeDir.h"

// A small provider with one device and one stream of each direction, not the camera, for
// exercising the framework and its service.
namespace cmio_fixture {

inline const std::string kRefusedSigningID = "test.refused";
inline const std::string kUnauthorizedSigningID = "test.unauthorized";
inline const std::string kDeviceID = "11111111-2222-4333-8444-555555555555";
inline const std::string kOutputID = "AAAAAAAA-2222-4333-8444-555555555555";
inline const std::string kInputID = "BBBBBBBB-2222-4333-8444-555555555555";

class StreamSource final : public virtual NSObject, public CMIOExtensionStreamSource {
 public:
  explicit StreamSource(Ref<CMIOExtensionStreamFormat> format) : format_(std::move(format)) {}

  std::vector<Ref<CMIOExtensionStreamFormat>> formats() override { return {format_}; }
  CMIOExtensionPropertySet availableProperties() override { return {CMIOExtensionPropertyStreamFrameDuration}; }
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(const CMIOExtensionPropertySet& keys,
                                                                   Ref<NSError>* error) override;
  bool setStreamProperties(CMIOExtensionStreamProperties* properties, Ref<NSError>* error) override;
  bool authorizedToStartStreamForClient(CMIOExtensionClient* client) override;
  bool startStream(Ref<NSError>*) override {
    starts.fetch_add(1);
    return true;
  }
  bool stopStream(Ref<NSError>*) override {
    stops.fetch_add(1);
    return true;
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> authorizationsAsked{0};

 private:
  Ref<CMIOExtensionStreamFormat> format_;
  std::mutex lock_;
  CMTime frameDuration_ = CMTimeMake(1, 30);
};

class DeviceSource final : public virtual NSObject, public CMIOExtensionDeviceSource {
 public:
  DeviceSource();
  CMIOExtensionPropertySet availableProperties() override { return {CMIOExtensionPropertyDeviceModel}; }
  Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(const CMIOExtensionPropertySet& keys,
                                                                   Ref<NSError>* error) override;
  bool setDeviceProperties(CMIOExtensionDeviceProperties* properties, Ref<NSError>* error) override;

  Ref<CMIOExtensionDevice> device;
  Ref<StreamSource> output;
  Ref<StreamSource> input;
  Ref<CMIOExtensionStream> outputStream;
  Ref<CMIOExtensionStream> inputStream;

 private:
  std::mutex lock_;
  std::string model_ = "Test Model";
};

class ProviderSource final : public virtual NSObject, public CMIOExtensionProviderSource {
 public:
  ProviderSource();
  bool connectClient(CMIOExtensionClient* client, Ref<NSError>* error) override;
  void disconnectClient(CMIOExtensionClient*) override { disconnects.fetch_add(1); }
  CMIOExtensionPropertySet availableProperties() override { return {CMIOExtensionPropertyProviderName}; }
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(const CMIOExtensionPropertySet& keys,
                                                                       Ref<NSError>* error) override;
  bool setProviderProperties(CMIOExtensionProviderProperties* properties, Ref<NSError>* error) override;

  Ref<CMIOExtensionProvider> provider;
  Ref<DeviceSource> deviceSource;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};

 private:
  std::mutex lock_;
  std::string name_ = "Test Provider";
};

// Builds the fixture and starts the service with it.
Ref<ProviderSource> startFixture();

Ref<CMIOClientConnection> connectClient(std::optional<std::string> signingID = std::nullopt,
                                        Ref<NSError>* error = nullptr);

Ref<CMSampleBuffer> makeSampleBuffer(std::size_t width = 16, std::size_t height = 16);

// How clients reach the service: directly, or over its socket (served by this process).
enum class Transport { inProcess, socket };
struct TransportCase {
  const char* name;
  Transport transport;
};
inline const auto kTransports = ::testing::Values(TransportCase{"in_process", Transport::inProcess},
                                                  TransportCase{"socket", Transport::socket});

// Clients of the running fixture over one transport. Over the socket the service knows a
// client by what the kernel proves, so a stated signing identifier does not reach it.
class FixtureClients {
 public:
  explicit FixtureClients(Transport transport);

  Ref<CMIOClientConnection> connect(std::optional<std::string> signingID = std::nullopt,
                                    Ref<NSError>* error = nullptr) const;
  // Runs virtual time until nothing more is due and nothing is on its way over the socket.
  void settle(dispatch_testing::VirtualTime& time) const;

 private:
  Transport transport_;
  std::unique_ptr<test_support::PrivateRuntimeDir> directory_;
  std::filesystem::path socketPath_;
};

// Whether two buffers show the same pixels: the same object in process, the same shared
// memory across.
bool sharePixels(CMSampleBuffer* a, CMSampleBuffer* b);

}  // namespace cmio_fixture
