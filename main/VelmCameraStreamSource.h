#pragma once

#include <string>
#include <vector>

#include "CoreMediaIO/CoreMediaIO.h"

class VelmCameraDeviceSource;

// The output stream: what camera consumers receive. Keeps no state of its own; starts and
// stops go to the device source, which counts them on its queue.
class VelmCameraStreamSource final : public virtual NSObject, public CMIOExtensionStreamSource {
 public:
  VelmCameraStreamSource(std::string localizedName, Ref<NSUUID> streamID, VelmCameraDeviceSource* owningDeviceSource);

  std::vector<Ref<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                                   Ref<NSError>* error) override;
  bool setStreamProperties(CMIOExtensionStreamProperties* streamProperties, Ref<NSError>* error) override;
  bool authorizedToStartStreamForClient(CMIOExtensionClient* client) override;
  bool startStream(Ref<NSError>* error) override;
  bool stopStream(Ref<NSError>* error) override;

  // Set by the constructor and never changed.
  Ref<CMIOExtensionStream> stream;

 private:
  std::vector<Ref<CMIOExtensionStreamFormat>> _formats;
  // Weak: the device source owns this endpoint.
  WeakRef<VelmCameraDeviceSource> deviceSource;
};
