/*
 * Sets up the top of the camera extension: a provider that answers for its name and manufacturer,
 * with one device attached. The constructor makes the provider, then the device source, and joins
 * them last, since addDevice needs both. Either the device is attached or the process ends, so a
 * constructed object has its device.
 */
#include "VelmCameraProviderSource.h"

#include "FatalError.h"

namespace {

// The provider's name and the device's are the same text.
constexpr const char* kCameraName = "Velm Editor Camera";
constexpr const char* kManufacturer = "Lumaferre";

}  // namespace

VelmCameraProviderSource::VelmCameraProviderSource(dispatch_queue_t clientQueue) {
  provider = make<CMIOExtensionProvider>(this, std::move(clientQueue));
  deviceSource = make<VelmCameraDeviceSource>(kCameraName);
  Ref<NSError> error;
  if (!provider->addDevice(deviceSource->device.get(), &error)) {
    // The joined text is a temporary that lives until the call ends, long enough because
    // fatalError does not return.
    fatalError("Velm Editor Camera: failed to add device — " + error->localizedDescription());
  }
}

bool VelmCameraProviderSource::connectClient(CMIOExtensionClient*, Ref<NSError>*) { return true; }

void VelmCameraProviderSource::disconnectClient(CMIOExtensionClient*) {}

CMIOExtensionPropertySet VelmCameraProviderSource::availableProperties() {
  return {CMIOExtensionPropertyProviderManufacturer, CMIOExtensionPropertyProviderName};
}

Ref<CMIOExtensionProviderProperties> VelmCameraProviderSource::providerPropertiesForProperties(
    const CMIOExtensionPropertySet& properties, Ref<NSError>*) {
  auto answer = make<CMIOExtensionProviderProperties>(CMIOExtensionPropertyStateDictionary{});
  if (properties.contains(CMIOExtensionPropertyProviderManufacturer)) answer->setManufacturer(kManufacturer);
  if (properties.contains(CMIOExtensionPropertyProviderName)) answer->setName(kCameraName);
  return answer;
}

// Reports success but stores nothing, so later answers still carry the constants.
bool VelmCameraProviderSource::setProviderProperties(CMIOExtensionProviderProperties*, Ref<NSError>*) {
  return true;
}
