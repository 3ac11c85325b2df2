#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// What the scheduler has counted for every thread of a process so far: nanoseconds on a
// CPU and the times it was put on one, from each thread's /proc/PID/task/TID/schedstat.
struct SchedulerTally {
  std::uint64_t cpuNs = 0;
  std::uint64_t switches = 0;
  SchedulerTally operator-(const SchedulerTally& earlier) const {
    return {cpuNs - earlier.cpuNs, switches - earlier.switches};
  }
};

inline SchedulerTally schedulerTally(pid_t pid) {
  SchedulerTally tally;
  std::error_code ignored;  // a thread may end while the directory is read
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t cpuNs = 0, waitedNs = 0, switches = 0;
    if (schedstat >> cpuNs >> waitedNs >> switches) {
      tally.cpuNs += cpuNs;
      tally.switches += switches;
    }
  }
  return tally;
}
