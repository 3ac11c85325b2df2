#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The value below which `fraction` of `values` lie; 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// The CPU time, user and system, that process `pid` has used so far.
inline double processCpuSeconds(pid_t pid) {
  std::string text(4096, '\0');
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) throw std::runtime_error("the CPU time of " + std::to_string(pid) + " cannot be read");
  text.resize(std::fread(text.data(), 1, text.size(), stat));
  std::fclose(stat);
  // Fields after the command, which may hold spaces, closed by the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are the 14th and 15th fields; the 3rd (state) is values[0].
  return (std::stod(values.at(11)) + std::stod(values.at(12))) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}
