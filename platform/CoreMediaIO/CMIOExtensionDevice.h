/*
 * Ties a device's name and identifiers, fixed at construction, to the streams it holds strongly
 * and the source it holds weakly.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreMediaIO/CMIOExtensionStream.h"

class CMIOExtensionDevice final : public NSObject {
 public:
  // The framework holds `source` weakly.
  CMIOExtensionDevice(std::string localizedName, Ref<NSUUID> deviceID,
                      std::optional<std::string> legacyDeviceID, CMIOExtensionDeviceSource* source);

  const std::string& localizedName() const { return localizedName_; }
  NSUUID* deviceID() const { return deviceID_.get(); }
  const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
  // Returned as a Ref, so the source stays alive while the caller uses it. The device alone does
  // not keep it alive, so check for null.
  Ref<CMIOExtensionDeviceSource> source() const { return source_.get(); }

  // Fails for a stream already added or one whose identifier another stream has.
  bool addStream(CMIOExtensionStream* stream, Ref<NSError>* error);
  std::vector<Ref<CMIOExtensionStream>> streams() const;

 private:
  std::string localizedName_;
  Ref<NSUUID> deviceID_;
  std::optional<std::string> legacyDeviceID_;
  WeakRef<CMIOExtensionDeviceSource> source_;
  // Guards streams_ only; no method changes the other members after construction.
  mutable std::mutex lock_;
  std::vector<Ref<CMIOExtensionStream>> streams_;
};
