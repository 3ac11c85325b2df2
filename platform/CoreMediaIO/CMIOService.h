#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/CMIOPipeWireBridge.h"
#include "CoreMediaIO/CMIOSocketService.h"

// The system's camera service, in this process: it runs the providers that extensions
// start and lets clients connect to them.
class CMIOService {
 public:
  static CMIOService& shared();

  void publish(Ref<CMIOExtensionProvider> provider);
  // The provider started last, or nothing.
  Ref<CMIOExtensionProvider> runningProvider() const;

  // A client of the provider started last, in this process.
  Ref<CMIOClientConnection> connectInProcess(const CMIOClientIdentity& identity, Ref<NSError>* error);

  // Also serves the providers to other processes, at `socketPath`; false, with the
  // reason, when that cannot be done (another process serves there, say).
  bool serveOnSocket(const std::filesystem::path& socketPath, std::string* failure);
  // Nothing unless serving on a socket.
  const CMIOSocketService* socketService() const;
  // Also publishes the providers' output streams as PipeWire camera nodes, whenever a
  // PipeWire daemon is reachable.
  void serveOnPipeWire();

  // Connections register so that a reset can disconnect them.
  void track(CMIOClientConnection* connection);
  void reset();

 private:
  mutable std::mutex lock_;
  std::vector<Ref<CMIOExtensionProvider>> providers_;
  std::vector<WeakRef<CMIOClientConnection>> connections_;
  std::unique_ptr<CMIOSocketService> socketService_;
  std::unique_ptr<CMIOPipeWireBridge> pipeWireBridge_;
};
