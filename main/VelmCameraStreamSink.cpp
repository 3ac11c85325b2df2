/*
 * Presents the camera's input stream to CoreMediaIO and relays its starts and stops to the device
 * source. The constructor takes the formats from VelmCamera and names this object as the source of
 * the stream it creates. Property answers start from what VelmCamera builds and gain the values in
 * kSinkValues; the same table feeds the advertised set, so the two cannot drift apart.
 */
#include "VelmCameraStreamSink.h"

#include <array>
#include <utility>

#include "VelmCamera.h"
#include "VelmCameraDeviceSource.h"
#include "VelmCameraIdentifiers.h"

namespace {

// The buffer-queue values the host sees, in the order they are put into an answer.
const std::array<std::pair<const CMIOExtensionProperty*, std::int64_t>, 4> kSinkValues{{
    {&CMIOExtensionPropertyStreamSinkBufferQueueSize, 2},
    {&CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, 1},
    {&CMIOExtensionPropertyStreamSinkBufferUnderrunCount, 0},
    {&CMIOExtensionPropertyStreamSinkEndOfData, 0},
}};

}  // namespace

VelmCameraStreamSink::VelmCameraStreamSink(std::string localizedName, Ref<NSUUID> streamID,
                                           VelmCameraDeviceSource* owningDeviceSource)
    : _formats(VelmCamera::makeStreamFormats()), deviceSource(owningDeviceSource) {
  // Created in the body, once _formats and deviceSource are set, so whatever reaches this object
  // through the new stream finds both ready.
  stream = make<CMIOExtensionStream>(std::move(localizedName), std::move(streamID), CMIOExtensionStreamDirectionSink,
                                     CMIOExtensionStreamClockTypeHostTime, this);
}

std::vector<Ref<CMIOExtensionStreamFormat>> VelmCameraStreamSink::formats() { return _formats; }

CMIOExtensionPropertySet VelmCameraStreamSink::availableProperties() {
  CMIOExtensionPropertySet available{CMIOExtensionPropertyStreamActiveFormatIndex,
                                     CMIOExtensionPropertyStreamFrameDuration};
  for (const auto& [key, value] : kSinkValues) available.insert(*key);
  return available;
}

Ref<CMIOExtensionStreamProperties> VelmCameraStreamSink::streamPropertiesForProperties(
    const CMIOExtensionPropertySet& properties, Ref<NSError>*) {
  Ref<CMIOExtensionStreamProperties> answer = VelmCamera::makeStreamProperties(properties);
  for (const auto& [key, value] : kSinkValues) {
    // Only requested keys are added: a request for the queue size alone gains the single value 2
    // here.
    if (properties.contains(*key)) {
      answer->setPropertyState(make<CMIOExtensionPropertyState>(NSNumber::numberWithLongLong(value)), *key);
    }
  }
  return answer;
}

bool VelmCameraStreamSink::setStreamProperties(CMIOExtensionStreamProperties*, Ref<NSError>*) { return true; }

bool VelmCameraStreamSink::authorizedToStartStreamForClient(CMIOExtensionClient* client) {
  return client->signingID() == VelmCameraIdentifiers::hostSigningIdentifier;
}

bool VelmCameraStreamSink::startStream(Ref<NSError>*) {
  // The strong reference keeps the device source alive for the length of the call. Once it is
  // gone, get() yields null and the start is skipped but still reported as a success; stopStream
  // works the same way.
  if (Ref<VelmCameraDeviceSource> device = deviceSource.get()) device->sinkStreamDidStart();
  return true;
}

bool VelmCameraStreamSink::stopStream(Ref<NSError>*) {
  if (Ref<VelmCameraDeviceSource> device = deviceSource.get()) device->sinkStreamDidStop();
  return true;
}
