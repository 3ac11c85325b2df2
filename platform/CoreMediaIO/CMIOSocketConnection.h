#pragma once

#include <filesystem>

#include "CoreMediaIO/CMIOClientConnection.h"

// A client of the camera service that listens at `socketPath`, in another process.
Ref<CMIOClientConnection> CMIOConnectOverSocket(const std::filesystem::path& socketPath,
                                                Ref<NSError>* error);
