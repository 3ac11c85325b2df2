#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <filesystem>

#include "CoreMediaIO/CMIOClientConnection.h"

// A client of the camera service that listens at `socketPath`, in another process.
Ref<CMIOClientConnection> CMIOConnectOverSocket(const std::filesystem::path& socketPath,
                                                Ref<NSError>* error);
