#include "CoreFoundation/CoreFoundation.h"
#include "VelmCameraProviderSource.h"

namespace {

// Created once at start and never released: it lives as long as the process.
VelmCameraProviderSource* providerSource = nullptr;

}  // namespace

int main() {
  providerSource = make<VelmCameraProviderSource>(dispatch_queue_t{}).leakRef();
  CMIOExtensionProvider::startServiceWithProvider(providerSource->provider.get());
  CFRunLoopRun();
  return 0;
}
