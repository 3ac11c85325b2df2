#include "CoreMediaIO/CMIOExtensionProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "CoreMediaIO/CMIOPeerTrust.h"
#include "CoreMediaIO/CMIOService.h"
#include "testing/FaultInjection.h"

CMIOExtensionProvider::CMIOExtensionProvider(CMIOExtensionProviderSource* source, dispatch_queue_t clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)) {}

bool CMIOExtensionProvider::addDevice(CMIOExtensionDevice* device, Ref<NSError>* error) {
  auto fail = [error](std::string description) {
    if (error) *error = make<NSError>(CMIOExtensionErrorDomain, -1, std::move(description));
    return false;
  };
  if (auto injected = platform_testing::takeFault("CMIOExtensionProvider.addDevice")) return fail(*injected);
  if (!device) return fail("No device was given.");
  std::lock_guard guard(lock_);
  bool clash = std::any_of(devices_.begin(), devices_.end(), [device](const Ref<CMIOExtensionDevice>& added) {
    return added.get() == device || added->deviceID()->isEqual(*device->deviceID());
  });
  if (clash) return fail("A device with this identifier was already added.");
  devices_.push_back(Ref<CMIOExtensionDevice>::retain(device));
  return true;
}

std::vector<Ref<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

// Defined only in an extension's executable (cmio_extension_executable in CMake): the
// Mach service name its bundle declares, as the system reads it from the Info.plist.
extern "C" __attribute__((weak)) const char* CMIOExtensionBundleMachServiceName();

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  CMIOService::shared().publish(Ref<CMIOExtensionProvider>::retain(provider));
  // Tests and tools that run a provider in process publish nothing outside it.
  if (!CMIOExtensionBundleMachServiceName) return;
  std::string name = CMIOExtensionBundleMachServiceName();
  std::string failure;
  std::optional<std::filesystem::path> directory = cmio_trust::serviceDirectory(true, &failure);
  if (!directory || !CMIOService::shared().serveOnSocket(*directory / name, &failure)) {
    std::fprintf(stderr, "%s: cannot serve %s: %s\n", program_invocation_short_name, name.c_str(), failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}
