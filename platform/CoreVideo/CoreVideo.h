#pragma once

#include "CoreVideo/CVPixelBuffer.h"
#include "CoreVideo/CVPixelBufferMappingCache.h"
#include "CoreVideo/CVPixelBufferPool.h"
