#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace camera_testing {

// The number of the one line of the project's source file `path` (relative to the
// project root) that holds `text`; 0 when none or more than one does. Tests use it to
// check reports that name a call site without pinning the line in the test.
inline unsigned lineHolding(const std::string& path, std::string_view text) {
  std::ifstream file(std::string(VELM_SOURCE_DIR) + "/" + path);
  unsigned found = 0;
  unsigned number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (line.find(text) == std::string::npos) continue;
    if (found) return 0;
    found = number;
  }
  return found;
}

}  // namespace camera_testing
