#pragma once

#include <vector>

#include "CoreMediaIO/CMIOExtensionClient.h"
#include "CoreMediaIO/CMIOExtensionProperties.h"

// What the framework calls on the extension's objects. Each protocol is an NSObject, so the
// framework can hold its sources weakly. The framework calls them on threads of its own.

class CMIOExtensionProviderSource : public virtual NSObject {
 public:
  // True to accept the client; false, with an error, to refuse it.
  virtual bool connectClient(CMIOExtensionClient* client, Ref<NSError>* error) = 0;
  virtual void disconnectClient(CMIOExtensionClient* client) = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, Ref<NSError>* error) = 0;
  virtual bool setProviderProperties(CMIOExtensionProviderProperties* providerProperties,
                                     Ref<NSError>* error) = 0;
};

class CMIOExtensionDeviceSource : public virtual NSObject {
 public:
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet& properties, Ref<NSError>* error) = 0;
  virtual bool setDeviceProperties(CMIOExtensionDeviceProperties* deviceProperties,
                                   Ref<NSError>* error) = 0;
};

class CMIOExtensionStreamSource : public virtual NSObject {
 public:
  virtual std::vector<Ref<CMIOExtensionStreamFormat>> formats() = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, Ref<NSError>* error) = 0;
  virtual bool setStreamProperties(CMIOExtensionStreamProperties* streamProperties,
                                   Ref<NSError>* error) = 0;
  // Asked before each client's start; a client that is refused never starts the stream.
  virtual bool authorizedToStartStreamForClient(CMIOExtensionClient* client) = 0;
  // Called once for every client that starts, and once for every client that stops.
  virtual bool startStream(Ref<NSError>* error) = 0;
  virtual bool stopStream(Ref<NSError>* error) = 0;
};
