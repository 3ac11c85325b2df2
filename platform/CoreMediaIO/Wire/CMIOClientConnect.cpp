#include <algorithm>
#include <vector>

#include "CoreMediaIO/CMIOService.h"
#include "CoreMediaIO/Wire/CMIOPeerTrust.h"
#include "CoreMediaIO/Wire/CMIOSocketConnection.h"

// A client reaches the service in its own process when one runs there, and otherwise a
// camera service of this user's in another process.

Ref<CMIOClientConnection> CMIOClientConnection::connect(const CMIOClientIdentity& identity,
                                                        Ref<NSError>* error) {
  CMIOService& service = CMIOService::shared();
  if (service.runningProvider()) return service.connectInProcess(identity, error);
  // Another process may run a camera extension: the first socket that answers serves.
  std::optional<std::filesystem::path> directory = cmio_trust::serviceDirectory(false, nullptr);
  std::vector<std::filesystem::path> sockets;
  std::error_code ignored;
  if (directory) {
    for (const auto& entry : std::filesystem::directory_iterator(*directory, ignored)) {
      if (entry.is_socket(ignored)) sockets.push_back(entry.path());
    }
  }
  std::sort(sockets.begin(), sockets.end());
  for (const std::filesystem::path& socket : sockets) {
    if (Ref<CMIOClientConnection> connection = CMIOConnectOverSocket(socket, error))
      return connection;
  }
  if (error) *error = make<NSError>(CMIOExtensionErrorDomain, 101, "No camera extension is running.");
  return nullptr;
}

Ref<CMIOClientConnection> CMIOClientConnection::connectToService(
    const std::filesystem::path& socketPath, Ref<NSError>* error) {
  return CMIOConnectOverSocket(socketPath, error);
}
