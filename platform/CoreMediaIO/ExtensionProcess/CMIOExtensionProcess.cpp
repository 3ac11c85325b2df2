#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "CoreMediaIO/CMIOExtensionProvider.h"
#include "CoreMediaIO/CMIOService.h"
#include "CoreMediaIO/PipeWire/CMIOPipeWireBridge.h"
#include "CoreMediaIO/Service/CMIOServiceSandbox.h"
#include "CoreMediaIO/Service/CMIOSocketService.h"
#include "CoreMediaIO/Wire/CMIOPeerTrust.h"
#include "Sandbox/Sandbox.h"
#include "Security/Security.h"

// What an extension's executable adds to starting its provider: the process confines
// itself, serves the provider on its socket, and publishes its output streams as PipeWire
// camera nodes whenever a PipeWire daemon is reachable.

// The Mach service name the bundle declares, as the system reads it from the Info.plist
// (generated per executable by cmio_extension_executable).
extern "C" const char* CMIOExtensionBundleMachServiceName();

#if VELM_SANDBOX
// Defined only in test builds of the extension, to try from inside the sandbox what it
// must deny.
extern "C" __attribute__((weak)) void VelmSandboxProbe();
#endif

namespace {

void publishOnPipeWire() {
  Ref<NSError> error;
  std::unique_ptr<CMIOPipeWireBridge> bridge = CMIOPipeWireBridge::start(&error);
  if (!bridge) {
    std::fprintf(stderr, "%s: no PipeWire camera nodes: %s\n", program_invocation_short_name,
                 error->localizedDescription().c_str());
    return;
  }
  CMIOService::shared().addOutlet(std::move(bridge));
}

}  // namespace

extern "C" void CMIOExtensionServeOutsideProcess(CMIOExtensionProvider*) {
  std::string name = CMIOExtensionBundleMachServiceName();
  std::string failure;
  std::string notice;
  std::optional<std::filesystem::path> directory =
      cmio_trust::serviceDirectory(true, &failure, &notice);
  if (!notice.empty()) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, notice.c_str());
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
  if (!directory || !CMIOSocketService::serve(*directory / name, &failure)) {
    std::fprintf(stderr, "%s: cannot serve %s: %s\n", program_invocation_short_name, name.c_str(),
                 failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  CMIOSocketService::removeFilesOnTermination(*directory / name);
  publishOnPipeWire();
}
