/*
 * Resets the process's shared service or puts it on a socket.
 */
#include "CoreMediaIO/Service/CMIOServiceTesting.h"

#include "CoreMediaIO/CMIOService.h"
#include "CoreMediaIO/Service/CMIOSocketService.h"
#include "CoreMediaIO/Wire/CMIOMessageSocket.h"

namespace cmio_testing {

void resetService() {
  CMIOService::shared().reset();
  forgetMessagesInFlight();
}

bool serveOnSocket(const std::filesystem::path& socketPath) {
  // Required though unread: a failing serve writes its reason through this pointer.
  std::string failure;
  return CMIOSocketService::serve(socketPath, &failure);
}

}  // namespace cmio_testing
