#pragma once

#include "CoreMediaIO/CoreMediaIO.h"
#include "VelmCameraDeviceSource.h"

// The extension's one provider: owns the platform provider and the camera's device source,
// and answers the provider-level calls from constants.
class VelmCameraProviderSource final : public virtual NSObject, public CMIOExtensionProviderSource {
 public:
  // `clientQueue` is handed to the provider unchanged; the entry passes none.
  explicit VelmCameraProviderSource(dispatch_queue_t clientQueue);

  bool connectClient(CMIOExtensionClient* client, Ref<NSError>* error) override;
  void disconnectClient(CMIOExtensionClient* client) override;
  CMIOExtensionPropertySet availableProperties() override;
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                                       Ref<NSError>* error) override;
  bool setProviderProperties(CMIOExtensionProviderProperties* providerProperties, Ref<NSError>* error) override;

  // Set during construction and only read afterwards.
  Ref<CMIOExtensionProvider> provider;
  Ref<VelmCameraDeviceSource> deviceSource;
};
