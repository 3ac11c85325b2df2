#include "CoreMediaIO/CMIOExtensionProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "CoreMediaIO/CMIOPeerTrust.h"
#include "CoreMediaIO/CMIOService.h"
#include "CoreMediaIO/CMIOServiceSandbox.h"
#include "Security/Security.h"
#include "testing/FaultInjection.h"

CMIOExtensionProvider::CMIOExtensionProvider(CMIOExtensionProviderSource* source,
                                             dispatch_queue_t clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)) {}

bool CMIOExtensionProvider::addDevice(CMIOExtensionDevice* device, Ref<NSError>* error) {
  auto fail = [error](std::string description) {
    if (error) *error = make<NSError>(CMIOExtensionErrorDomain, -1, std::move(description));
    return false;
  };
  if (auto injected = platform_testing::takeFault("CMIOExtensionProvider.addDevice"))
    return fail(*injected);
  if (!device) return fail("No device was given.");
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
  return devices_;
}

// Defined only in an extension's executable (cmio_extension_executable in CMake): the
// Mach service name its bundle declares, as the system reads it from the Info.plist.
extern "C" __attribute__((weak)) const char* CMIOExtensionBundleMachServiceName();

#if VELM_SANDBOX
// Defined only in test builds of the extension, to try from inside the sandbox what it
// must deny.
extern "C" __attribute__((weak)) void VelmSandboxProbe();
#endif

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  CMIOService::shared().publish(Ref<CMIOExtensionProvider>::retain(provider));
  // Tests and tools that run a provider in process publish nothing outside it.
  if (!CMIOExtensionBundleMachServiceName) return;
  std::string name = CMIOExtensionBundleMachServiceName();
  std::string failure;
  std::optional<std::filesystem::path> directory = cmio_trust::serviceDirectory(true, &failure);
#if VELM_SANDBOX
  // Confined before the first client is served, as the app sandbox would be from launch.
  // Code signing must still read peers' executables: its helper starts first, holding
  // nothing of what the service opens afterwards.
  if (directory) {
    SecCodeStartVerificationService();
    sandbox_enter(CMIOServiceSandboxProfile(directory->string()));
    if (VelmSandboxProbe) VelmSandboxProbe();
  }
#endif
  if (!directory || !CMIOService::shared().serveOnSocket(*directory / name, &failure)) {
    std::fprintf(stderr, "%s: cannot serve %s: %s\n", program_invocation_short_name, name.c_str(),
                 failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  CMIOService::shared().socketService()->removeFilesOnTermination();
  CMIOService::shared().serveOnPipeWire();
}
