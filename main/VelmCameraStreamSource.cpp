/*
 * Presents the camera's output stream to CoreMediaIO and relays its starts and stops to the device
 * source. Formats and property values come from VelmCamera, as they do for the sink, so both ends
 * of the camera describe themselves alike. Unlike the sink, it advertises no buffer-queue
 * properties and lets every client start it.
 */
#include "VelmCameraStreamSource.h"

#include "VelmCamera.h"
#include "VelmCameraDeviceSource.h"

VelmCameraStreamSource::VelmCameraStreamSource(std::string localizedName, Ref<NSUUID> streamID,
                                               VelmCameraDeviceSource* owningDeviceSource)
    : _formats(VelmCamera::makeStreamFormats()), deviceSource(owningDeviceSource) {
  stream = make<CMIOExtensionStream>(std::move(localizedName), std::move(streamID),
                                     CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime, this);
}

std::vector<Ref<CMIOExtensionStreamFormat>> VelmCameraStreamSource::formats() { return _formats; }

CMIOExtensionPropertySet VelmCameraStreamSource::availableProperties() {
  return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

Ref<CMIOExtensionStreamProperties> VelmCameraStreamSource::streamPropertiesForProperties(
    const CMIOExtensionPropertySet& properties, Ref<NSError>*) {
  return VelmCamera::makeStreamProperties(properties);
}

// Reports success without reading the request, so nothing a client sets here changes later
// answers.
bool VelmCameraStreamSource::setStreamProperties(CMIOExtensionStreamProperties*, Ref<NSError>*) { return true; }

bool VelmCameraStreamSource::authorizedToStartStreamForClient(CMIOExtensionClient*) { return true; }

bool VelmCameraStreamSource::startStream(Ref<NSError>*) {
  // Holds a strong reference during the call; if the device source is already gone, there is
  // nothing to count and the start still succeeds.
  if (Ref<VelmCameraDeviceSource> device = deviceSource.get()) device->sourceStreamDidStart();
  return true;
}

bool VelmCameraStreamSource::stopStream(Ref<NSError>*) {
  if (Ref<VelmCameraDeviceSource> device = deviceSource.get()) device->sourceStreamDidStop();
  return true;
}
