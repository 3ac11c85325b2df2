#pragma once

#include <cstdint>

// How many times the process has called operator new so far; the benchmarks replace the
// global operator new to count.
std::uint64_t allocationCount();
