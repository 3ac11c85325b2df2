#pragma once

#include "Foundation/NSValue.h"

// Strings are NSString objects under their Core Foundation name.
using CFStringRef = NSString*;
