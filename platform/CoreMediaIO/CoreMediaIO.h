#pragma once

#include "CoreMediaIO/CMIOExtensionClient.h"
#include "CoreMediaIO/CMIOExtensionDevice.h"
#include "CoreMediaIO/CMIOExtensionProperties.h"
#include "CoreMediaIO/CMIOExtensionProvider.h"
#include "CoreMediaIO/CMIOExtensionSources.h"
#include "CoreMediaIO/CMIOExtensionStream.h"
