#pragma once

#include <cstdint>

// How many memory files and mappings the stand-in has made in this process, so that
// tests and benchmarks can check that a steady stream of frames makes none.
namespace platform_testing {

struct SystemCallCounts {
  std::uint64_t memfdCreate = 0;
  std::uint64_t mmap = 0;
};

SystemCallCounts systemCallCounts();

// For the stand-in: at each memfd_create, and after each mmap that made a mapping.
void countMemfdCreate();
void countMmap();

}  // namespace platform_testing
