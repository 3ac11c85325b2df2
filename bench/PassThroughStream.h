#pragma once

#include "CoreMediaIO/CoreMediaIO.h"

// A stream source that accepts every client and every call: the floors' streams, which do
// the framework's work and none of the camera's.
class PassThroughStream final : public virtual NSObject, public CMIOExtensionStreamSource {
 public:
  std::vector<Ref<CMIOExtensionStreamFormat>> formats() override { return {}; }
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(const CMIOExtensionPropertySet&,
                                                                   Ref<NSError>*) override {
    return make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  }
  bool setStreamProperties(CMIOExtensionStreamProperties*, Ref<NSError>*) override { return true; }
  bool authorizedToStartStreamForClient(CMIOExtensionClient*) override { return true; }
  bool startStream(Ref<NSError>*) override { return true; }
  bool stopStream(Ref<NSError>*) override { return true; }
};
