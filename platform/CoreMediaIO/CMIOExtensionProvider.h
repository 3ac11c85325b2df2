#pragma once

#include <vector>

#include "CoreMediaIO/CMIOExtensionDevice.h"

class CMIOExtensionProvider final : public NSObject {
 public:
  // The framework holds `source` weakly. `clientQueue` is kept for the platform's shape;
  // the stand-in calls the source on the client's own thread.
  CMIOExtensionProvider(CMIOExtensionProviderSource* source, dispatch_queue_t clientQueue);

  Ref<CMIOExtensionProviderSource> source() const { return source_.get(); }
  const dispatch_queue_t& clientQueue() const { return clientQueue_; }

  // Fails for a device already added or one whose identifier another device has.
  bool addDevice(CMIOExtensionDevice* device, Ref<NSError>* error);
  std::vector<Ref<CMIOExtensionDevice>> devices() const;

  // Makes the provider reachable by clients, for the life of the process.
  static void startServiceWithProvider(CMIOExtensionProvider* provider);

 private:
  WeakRef<CMIOExtensionProviderSource> source_;
  dispatch_queue_t clientQueue_;
  mutable std::mutex lock_;
  std::vector<Ref<CMIOExtensionDevice>> devices_;
};
