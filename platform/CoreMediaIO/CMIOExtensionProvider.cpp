/*
 * Keeps the list of devices an extension offers and hands the provider to the in-process service,
 * and to other processes when the executable defines the weak hook. addDevice and devices share
 * devices_ under lock_, so they may be called from different threads.
 */
#include "CoreMediaIO/CMIOExtensionProvider.h"

#include <algorithm>

#include "CoreMediaIO/CMIOService.h"
#include "testing/FaultInjection.h"

CMIOExtensionProvider::CMIOExtensionProvider(CMIOExtensionProviderSource* source,
                                             dispatch_queue_t clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)) {}

bool CMIOExtensionProvider::addDevice(CMIOExtensionDevice* device, Ref<NSError>* error) {
  auto fail = [error](std::string description) {
    if (error) *error = make<NSError>(CMIOExtensionErrorDomain, -1, std::move(description));
    return false;
  };
  // An injected fault comes before the argument checks, so a test can make even a valid add fail.
  if (auto injected = platform_testing::takeFault("CMIOExtensionProvider.addDevice"))
    return fail(*injected);
  if (!device) return fail("No device was given.");
  // Held from the search to the push, so two threads cannot both add the same identifier.
  std::lock_guard guard(lock_);
  bool clash = std::any_of(
      devices_.begin(), devices_.end(), [device](const Ref<CMIOExtensionDevice>& added) {
        return added.get() == device || added->deviceID()->isEqual(*device->deviceID());
      });
  if (clash) return fail("A device with this identifier was already added.");
  devices_.push_back(Ref<CMIOExtensionDevice>::retain(device));
  return true;
}

std::vector<Ref<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
  std::lock_guard guard(lock_);
  // Returned as a copy, so the caller walks it without the lock and does not see devices added
  // later.
  return devices_;
}

// Defined only in an extension's executable (cmio_extension_executable in CMake), which
// offers the provider to other processes as well.
extern "C" __attribute__((weak)) void CMIOExtensionServeOutsideProcess(CMIOExtensionProvider* provider);

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  CMIOService::shared().publish(Ref<CMIOExtensionProvider>::retain(provider));
  // Tests and tools that run a provider in process publish nothing outside it.
  if (CMIOExtensionServeOutsideProcess) CMIOExtensionServeOutsideProcess(provider);
}
