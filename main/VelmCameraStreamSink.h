#pragma once

#include <string>
#include <vector>

#include "CoreMediaIO/CoreMediaIO.h"

class VelmCameraDeviceSource;

// The input stream, into which the host application pushes its video. Only the host may
// start it; starts and stops go to the device source, which acts on them on its queue.
class VelmCameraStreamSink final : public virtual NSObject, public CMIOExtensionStreamSource {
 public:
  VelmCameraStreamSink(std::string localizedName, Ref<NSUUID> streamID, VelmCameraDeviceSource* owningDeviceSource);

  std::vector<Ref<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                                   Ref<NSError>* error) override;
  bool setStreamProperties(CMIOExtensionStreamProperties* streamProperties, Ref<NSError>* error) override;
  // True only for the host application, identified by its code-signing identifier, so no
  // other process can put video into a camera that others are watching.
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
