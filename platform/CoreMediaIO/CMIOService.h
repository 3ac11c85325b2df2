#pragma once

#include <mutex>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"

// The system's camera service, in this process: it runs the providers that extensions
// start and lets clients connect to them.
class CMIOService {
 public:
  static CMIOService& shared();

  void publish(Ref<CMIOExtensionProvider> provider);
  // The provider started last, or nothing.
  Ref<CMIOExtensionProvider> runningProvider() const;

  // Connections register so that a reset can disconnect them.
  void track(CMIOClientConnection* connection);
  void reset();

 private:
  mutable std::mutex lock_;
  std::vector<Ref<CMIOExtensionProvider>> providers_;
  std::vector<WeakRef<CMIOClientConnection>> connections_;
};
