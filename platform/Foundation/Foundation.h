#pragma once

#include "CoreFoundation/CoreFoundation.h"
#include "Foundation/NSError.h"
#include "Foundation/NSObject.h"
#include "Foundation/NSUUID.h"
#include "Foundation/NSValue.h"
