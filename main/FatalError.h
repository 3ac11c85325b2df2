#pragma once

#include <source_location>
#include <string_view>

// Ends the process at once: writes "Fatal error: <message>" and the caller's file and line
// to standard error, then aborts. Only for failures the camera cannot run without.
[[noreturn]] void fatalError(std::string_view message,
                             std::source_location location = std::source_location::current());
