#pragma once

#include <string>
#include <string_view>

#include "CameraStreams.h"
#include "CoreMediaIO/CMIOClientConnection.h"

// The camera that runs as a service in another process (VelmCameraExtension): its socket
// at `socketPath` when one is given, otherwise the service of this user. Nothing, after
// printing why as "velmcam COMMAND: ...", when it cannot be reached.
Ref<CMIOClientConnection> connectToRunningCamera(std::string_view command,
                                                 const std::string& socketPath,
                                                 const CMIOClientIdentity& identity);
