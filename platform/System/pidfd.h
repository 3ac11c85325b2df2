#pragma once

// Process file descriptors. Debian 12's glibc declares them without C linkage, so C++
// code includes them through here.
extern "C" {
#include <sys/pidfd.h>
}
