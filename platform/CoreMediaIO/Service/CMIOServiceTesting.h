#pragma once

#ifndef VELM_LINKS_CMIO_SERVICE
#error "the camera service: only an extension's executable links VelmCMIOService"
#endif

#include <filesystem>

// For tests and benchmarks that run the service and its clients in one process.
namespace cmio_testing {
// Forgets every provider the service runs, ends its outlets (the socket, PipeWire nodes)
// and disconnects their clients.
void resetService();
// Serves this process's providers at `socketPath` too, as an extension's process does.
bool serveOnSocket(const std::filesystem::path& socketPath);
}  // namespace cmio_testing
