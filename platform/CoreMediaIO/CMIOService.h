#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"

// What offers the providers beyond this process: a socket for other processes, PipeWire
// nodes for Linux camera applications. The service holds each until it is reset.
class CMIOServiceOutlet {
 public:
  virtual ~CMIOServiceOutlet() = default;
};

// The system's camera service, in this process: it runs the providers that extensions
// start and lets clients connect to them. Outlets are handed to it; it knows none of them.
class CMIOService {
 public:
  static CMIOService& shared();

  void publish(Ref<CMIOExtensionProvider> provider);
  // The provider started last, or nothing.
  Ref<CMIOExtensionProvider> runningProvider() const;

  // A client of the provider started last, in this process.
  Ref<CMIOClientConnection> connectInProcess(const CMIOClientIdentity& identity, Ref<NSError>* error);

  void addOutlet(std::unique_ptr<CMIOServiceOutlet> outlet);
  // The first outlet of this kind, or nothing.
  template <class Outlet>
  const Outlet* outlet() const {
    std::lock_guard guard(lock_);
    for (const std::unique_ptr<CMIOServiceOutlet>& added : outlets_) {
      if (const auto* found = dynamic_cast<const Outlet*>(added.get())) return found;
    }
    return nullptr;
  }

  // Connections register so that a reset can disconnect them.
  void track(CMIOClientConnection* connection);
  // Ends the outlets (their clients go first), then disconnects the clients in this
  // process and forgets the providers.
  void reset();

 private:
  mutable std::mutex lock_;
  std::vector<Ref<CMIOExtensionProvider>> providers_;
  std::vector<WeakRef<CMIOClientConnection>> connections_;
  std::vector<std::unique_ptr<CMIOServiceOutlet>> outlets_;
};
