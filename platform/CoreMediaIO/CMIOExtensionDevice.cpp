/*
 * Sets up a device and keeps its list of streams, which grows through addStream and is read
 * through streams() under the same lock.
 */
#include "CoreMediaIO/CMIOExtensionDevice.h"

#include <algorithm>

#include "testing/FaultInjection.h"

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, Ref<NSUUID> deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         CMIOExtensionDeviceSource* source)
    : localizedName_(std::move(localizedName)),
      deviceID_(std::move(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(source) {}

bool CMIOExtensionDevice::addStream(CMIOExtensionStream* stream, Ref<NSError>* error) {
  auto fail = [error](std::string description) {
    // Callers that do not want the reason may pass a null `error`.
    if (error) *error = make<NSError>(CMIOExtensionErrorDomain, -1, std::move(description));
    return false;
  };
  if (auto injected = platform_testing::takeFault("CMIOExtensionDevice.addStream")) return fail(*injected);
  if (!stream) return fail("No stream was given.");
  std::lock_guard guard(lock_);
  // Check and append stay under one lock, so two threads cannot both add the same identifier.
  bool clash = std::any_of(streams_.begin(), streams_.end(), [stream](const Ref<CMIOExtensionStream>& added) {
    return added.get() == stream || added->streamID()->isEqual(*stream->streamID());
  });
  if (clash) return fail("A stream with this identifier was already added.");
  streams_.push_back(Ref<CMIOExtensionStream>::retain(stream));
  return true;
}

std::vector<Ref<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
  std::lock_guard guard(lock_);
  // A copy, so callers can walk it while another thread adds streams.
  return streams_;
}
