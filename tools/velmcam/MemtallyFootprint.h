#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// A process's physical footprint as the memtally addon reads it, from Node, the way the
// editor reads it.
struct Footprint {
  std::optional<std::uint64_t> bytes;
  std::string problem;  // why there are no bytes, as one sentence
};

// Whether `directory` holds the memtally package; otherwise false, with what to do.
bool isMemtallyPackage(const std::string& directory, std::string& problem);

Footprint readFootprint(const std::string& memtallyDirectory, pid_t pid);
